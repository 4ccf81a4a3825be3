#pragma once

#include <string_view>

namespace qirelo {

// Whether the text is a URI reference by RFC 3986: an absolute URI or a
// relative reference, ASCII only, every "%" followed by two hex digits. The
// empty string and text with blanks or other characters a URI cannot hold
// are not. Nothing is trimmed or added.
bool isUriReference(std::string_view text);

}  // namespace qirelo
