/*
 * Pins down the HTML shown when no page can be loaded: how a message is escaped and the exact page
 * built around it.
 */
#include <gtest/gtest.h>

#include "webhost/error_page.h"

using qirelo::errorPageHtml;
using qirelo::escapeHtmlText;

// Ampersands have to be replaced before the angle brackets. The other way round, "<" would become
// "&lt;" and then "&amp;lt;", and the reader would see the entity instead of the sign. Quotes stay
// as they are.
TEST(ErrorPage, EscapesMarkupAmpersandFirst)
{
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"a < b > c & d", "a &lt; b &gt; c &amp; d"},
        {"&lt;", "&amp;lt;"},
        {"\"quoted\" 'single'", "\"quoted\" 'single'"},
        {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(escapeHtmlText(c.in), c.out) << c.in;
}

TEST(ErrorPage, TemplateSurroundsTheEscapedMessage)
{
    // The line break must come through unchanged, because the style for p uses pre-wrap to show it
    // as a new line.
    const std::string html = errorPageHtml("缺少 <www>\n第二行");
    const std::string expectedHead =
        "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\">\n"
        "<title>QireloAI</title><style>\n"
        "body{font-family:-apple-system,\"PingFang SC\",sans-serif;background:#F4F1EA;color:#1f2a28;\n"
        "     display:flex;align-items:center;justify-content:center;height:100vh;margin:0}\n"
        ".box{max-width:640px;padding:32px;background:#fff;border-radius:16px;box-shadow:0 8px 40px rgba(15,61,58,.12)}\n"
        "h1{font-size:20px;margin:0 0 12px}p{font-size:14px;line-height:1.8;color:#5b6664;white-space:pre-wrap}\n"
        "code{background:#F4F1EA;padding:2px 6px;border-radius:6px}\n"
        "</style></head><body><div class=\"box\"><h1>QireloAI · 桌面端</h1>\n"
        "<p>";
    const std::string expectedTail = "</p><p>运行 <code>三端/构建三端.sh</code> 可一键重建。</p></div></body></html>";
    // The whole page is compared, so an edit to the template's styles or wording has to be
    // repeated here.
    EXPECT_EQ(html, expectedHead + "缺少 &lt;www&gt;\n第二行" + expectedTail);
}
