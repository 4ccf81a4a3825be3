/*
 * Scans the text up to its first colon, lower-casing as it goes, and gives up at a character a
 * scheme cannot hold.
 */
#include "base/uri_scheme.h"

namespace qirelo {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::string> uriScheme(std::string_view uri)
{
    if (uri.empty() || !isAlpha(uri.front()))
        return std::nullopt;
    std::string scheme;
    for (char c : uri) {
        if (c == ':')
            return scheme;
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.')
            return std::nullopt;
        scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return std::nullopt;
}

}  // namespace qirelo
