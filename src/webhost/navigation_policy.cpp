/*
 * Decides from a URI's scheme where a navigation may go. The checks run in order, and a scheme
 * that none of them catches goes to the default handler.
 */
#include "webhost/navigation_policy.h"

#include "base/uri_scheme.h"

namespace qirelo {

NavigationTarget navigationTarget(std::string_view uri, std::string_view pageScheme)
{
    const auto scheme = uriScheme(uri);
    if (!scheme)
        return NavigationTarget::Drop;
    if (*scheme == "http" || *scheme == "https")
        return NavigationTarget::Browser;
    // Tested before the list below, so the page's own scheme wins even if it is listed there.
    if (*scheme == pageScheme)
        return NavigationTarget::Window;
    if (*scheme == "about") {
        // An empty frame, and the document of a srcdoc frame.
        const auto rest = uri.substr(scheme->size() + 1);
        // "about:blank?x#y" gives "blank"; without "?" or "#" the whole rest is the name.
        const auto name = rest.substr(0, rest.find_first_of("?#"));
        return name == "blank" || name == "srcdoc" ? NavigationTarget::Window : NavigationTarget::Drop;
    }
    // A scheme that must not reach another program has to be listed here.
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

}  // namespace qirelo
