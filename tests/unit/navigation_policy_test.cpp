/*
 * Runs tables of addresses through navigationTarget, which gets an address and the app's own
 * scheme, and expects Browser just for the http and https rows, whatever their letter case.
 * uriScheme is then checked alone: it yields the lower-cased scheme, or nullopt where no valid one
 * stands before a colon.
 */
#include <gtest/gtest.h>

#include "base/uri_scheme.h"
#include "webhost/navigation_policy.h"

using namespace qirelo;

TEST(NavigationPolicy, OnlyWebAddressesLeaveTheWindow)
{
    struct Case {
        const char* uri;
        bool browser;
    };
    const Case cases[] = {
        {"https://example.com/", true},
        {"http://example.com/a?b#c", true},
        {"HTTPS://EXAMPLE.COM", true},
        {"HtTp://x", true},
        {"file:///etc/passwd", false},
        {"about:blank", false},
        {"data:text/html,hi", false},
        {"blob:qireloai://app/1234", false},
        {"qireloai://app/index.html", false},
        {"mailto:a@b.c", false},
        {"httpx://example.com", false},
        {"//example.com/path", false},   // no scheme
        {"page.html", false},
        {"", false},
        {"1http://x", false},            // not a valid scheme
    };
    // Any target but Browser satisfies a false row; the address is printed on failure.
    for (const auto& c : cases)
        EXPECT_EQ(navigationTarget(c.uri, "qireloai") == NavigationTarget::Browser, c.browser) << c.uri;
}

TEST(NavigationPolicy, SchemeIsLowerCasedAndValidated)
{
    EXPECT_EQ(uriScheme("HTTPS://a"), "https");
    EXPECT_EQ(uriScheme("a+b-c.d:x"), "a+b-c.d");
    EXPECT_EQ(uriScheme("no-colon"), std::nullopt);
    EXPECT_EQ(uriScheme("sp ace:x"), std::nullopt);
    EXPECT_EQ(uriScheme(":x"), std::nullopt);
}
