#pragma once

// Messages the page writes as JSON text, taken in with the same limits as
// any other message of the page. Any thread.

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qirelo {

// The most a page's message may hold, counted as the JSON text that
// JSON.stringify would make of it, how deep it may nest, and how many values
// it may hold (each string, number, boolean, null, array and object is one).
// The last bounds the main thread's work on a message that is small as text
// but holds millions of values (a sparse array is four bytes a hole): no
// command needs more than a few dozen.
inline constexpr std::size_t kMaxJsonBytes = 64 * 1024 * 1024;
inline constexpr int kMaxJsonDepth = 1000;
inline constexpr std::size_t kMaxJsonValues = 100'000;

struct PageJson {
    nlohmann::json value;
    // An object over kMaxJsonBytes, kMaxJsonDepth or kMaxJsonValues: `value` is not usable,
    // `id` is its top-level "id" when that is a string or a number, else 0.
    bool tooLarge = false;
    // Not JSON, not UTF-8, or too large and no object: nothing is usable.
    bool malformed = false;
    nlohmann::json id = 0;
};

// Time and memory in proportion to the text: a message too large still
// yields its id, read from the front of the text without building the rest.
PageJson parsePageJson(std::string_view text);

// What is left of a text that cannot be taken in (over a limit, or memory
// ran out while building it): an object keeps its top-level id, to be
// answered by (tooLarge); anything else is dropped (malformed), as it could
// not be answered. Reads the text only as far as the id.
PageJson givenUpPageJson(std::string_view text);

// JSON text parsed unless it nests deeper than `depth` (containers around a
// value) or holds more than `values` values; either stops the building at
// once, the rest of the text is only read.
struct BoundedJson {
    nlohmann::json value;
    bool over = false;       // a limit was passed: value is null
    bool malformed = false;  // not JSON: value is null
    std::size_t values = 0;  // how many it holds
};
BoundedJson parseBoundedJson(std::string_view text, int depth, std::size_t values);

}  // namespace qirelo
