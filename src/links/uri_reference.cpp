/*
 * Checks a string against the URI grammar by cutting parts off it and testing the characters of
 * each. The fragment goes first, then the query, then the scheme and authority at the front, and
 * what is left is the path. Each helper looks only at its own slice, and the first bad one ends
 * the check.
 */
#include "links/uri_reference.h"

#include "base/uri_scheme.h"

namespace qirelo {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isUnreserved(char c)
{
    return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool isSubDelim(char c)
{
    switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
        return true;
    default:
        return false;
    }
}

// Every character is unreserved, a sub-delimiter, one of `extra`, or a
// percent-encoded octet.
bool allPchars(std::string_view text, std::string_view extra)
{
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Both hex digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 refuses it,
            // while "%41" passes.
            if (i + 2 >= text.size())
                return false;
            if (!isHex(text[i + 1]) || !isHex(text[i + 2]))
                return false;
            i += 2;
            continue;
        }
        if (!isUnreserved(c) && !isSubDelim(c) && extra.find(c) == std::string_view::npos)
            return false;
    }
    return true;
}

bool isHost(std::string_view host)
{
    if (!host.empty() && host.front() == '[') {
        // IP-literal: IPv6 or IPvFuture, kept to its characters.
        if (host.size() < 3 || host.back() != ']')
            return false;
        for (char c : host.substr(1, host.size() - 2)) {
            if (!isHex(c) && c != ':' && c != '.' && c != 'v' && c != 'V' && !isUnreserved(c) && !isSubDelim(c))
                return false;
        }
        return true;
    }
    return allPchars(host, "");
}

bool isAuthority(std::string_view authority)
{
    // The last @ ends the user information. An earlier one lands in that part and is refused
    // there, since only a colon is allowed as an extra.
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
        if (!allPchars(authority.substr(0, at), ":"))
            return false;
        authority = authority.substr(at + 1);
    }
    std::string_view host = authority;
    const auto close = authority.rfind(']');
    const auto colon = authority.rfind(':');
    // A colon inside the brackets belongs to the address. In "[::1]:80" the last colon (5) lies
    // after the bracket (4), so 80 is the port; in "[::1]" it does not.
    if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
        for (char c : authority.substr(colon + 1)) {
            if (!isDigit(c))
                return false;
        }
        host = authority.substr(0, colon);
    }
    return isHost(host);
}

}  // namespace

bool isUriReference(std::string_view text)
{
    if (text.empty())
        return false;

    // The fragment, then the query.
    if (const auto hash = text.find('#'); hash != std::string_view::npos) {
        // Cut at the first #, before looking for a query, because a fragment may itself hold a
        // question mark; a second # is refused.
        if (!allPchars(text.substr(hash + 1), ":@/?"))
            return false;
        text = text.substr(0, hash);
    }
    if (const auto question = text.find('?'); question != std::string_view::npos) {
        if (!allPchars(text.substr(question + 1), ":@/?"))
            return false;
        text = text.substr(0, question);
    }

    // An absolute URI starts with a scheme; a relative reference may not have
    // a ":" in its first segment.
    const auto scheme = uriScheme(text);
    // The extra one is the colon: "https" gives 6, which leaves "//host/path" as the rest.
    const size_t schemeEnd = scheme ? scheme->size() + 1 : 0;
    std::string_view rest = text.substr(schemeEnd);
    if (rest.substr(0, 2) == "//") {
        rest = rest.substr(2);
        const auto slash = rest.find('/');
        if (!isAuthority(rest.substr(0, slash)))
            return false;
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    } else if (schemeEnd == 0) {
        const auto firstSegment = rest.substr(0, rest.find('/'));
        if (firstSegment.find(':') != std::string_view::npos)
            return false;
    }
    return allPchars(rest, ":@/");
}

}  // namespace qirelo
