#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qirelo {

// The scheme of an absolute URI (scheme = ALPHA *( ALPHA / DIGIT / "+" /
// "-" / "." ), then ":"), lower-cased; none when the text does not start
// with one. Any thread.
std::optional<std::string> uriScheme(std::string_view uri);

}  // namespace qirelo
