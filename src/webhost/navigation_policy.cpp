#include "webhost/navigation_policy.h"

namespace qirelo {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::string> uriScheme(std::string_view uri)
{
    // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), then ":"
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

NavigationTarget navigationTarget(std::string_view uri, std::string_view pageScheme)
{
    const auto scheme = uriScheme(uri);
    if (!scheme)
        return NavigationTarget::Drop;
    if (*scheme == "http" || *scheme == "https")
        return NavigationTarget::Browser;
    if (*scheme == pageScheme)
        return NavigationTarget::Window;
    if (*scheme == "about") {
        // An empty frame, and the document of a srcdoc frame.
        const auto rest = uri.substr(scheme->size() + 1);
        const auto name = rest.substr(0, rest.find_first_of("?#"));
        return name == "blank" || name == "srcdoc" ? NavigationTarget::Window : NavigationTarget::Drop;
    }
    static constexpr std::string_view kNeverShown[] = {
        "file", "data", "blob", "javascript", "resource", "webkit", "webkit-pdfjs-viewer", "view-source",
        "filesystem", "inspector", "gresource",
    };
    for (const auto never : kNeverShown) {
        if (*scheme == never)
            return NavigationTarget::Drop;
    }
    return NavigationTarget::DefaultHandler;
}

bool opensInBrowser(std::string_view uri)
{
    const auto scheme = uriScheme(uri);
    return scheme && (*scheme == "http" || *scheme == "https");
}

}  // namespace qirelo
