#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qirelo {

// The scheme of an absolute URI, lower-cased; none when the text does not
// start with a valid scheme followed by ":".
std::optional<std::string> uriScheme(std::string_view uri);

// Web addresses (http, https, in any letter case) never load inside the
// window: the default browser gets them.
bool opensInBrowser(std::string_view uri);

}  // namespace qirelo
