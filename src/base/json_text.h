#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace qirelo {

// `value` as compact JSON text, for the page or for a file of the app's.
// Text that is not valid UTF-8 (a file name from the disk, words from a
// speech model) is kept, with U+FFFD in place of each bad sequence: what
// the app writes always parses. Any thread.
std::string jsonText(const nlohmann::json& value);

}  // namespace qirelo
