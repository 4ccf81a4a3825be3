#pragma once

// Messages the page writes as JSON text, taken in with the same limits as
// any other message of the page. Any thread.

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qirelo {

// The most a page's message may hold, counted as the JSON text that
// JSON.stringify would make of it, and how deep it may nest.
inline constexpr std::size_t kMaxJsonBytes = 64 * 1024 * 1024;
inline constexpr int kMaxJsonDepth = 1000;

struct PageJson {
    nlohmann::json value;
    // An object over kMaxJsonBytes or kMaxJsonDepth: `value` is not usable,
    // `id` is its top-level "id" when that is a string or a number, else 0.
    bool tooLarge = false;
    // Not JSON, not UTF-8, or too large and no object: nothing is usable.
    bool malformed = false;
    nlohmann::json id = 0;
};

// Time and memory in proportion to the text: a message too large still
// yields its id, read from the front of the text without building the rest.
PageJson parsePageJson(std::string_view text);

}  // namespace qirelo
