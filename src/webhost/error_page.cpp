/*
 * Builds a complete HTML page around a message by joining a fixed head, the escaped message and a
 * fixed tail.
 */
#include "webhost/error_page.h"

namespace qirelo {

std::string escapeHtmlText(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    // One pass over the input means that entities already written are not read again: "a<b&c"
    // becomes "a&lt;b&amp;c". UTF-8 text passes through byte by byte, since no byte of a
    // multi-byte character equals these ASCII signs.
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string errorPageHtml(std::string_view message)
{
    static constexpr std::string_view head =
        "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\">\n"
        "<title>QireloAI</title><style>\n"
        "body{font-family:-apple-system,\"PingFang SC\",sans-serif;background:#F4F1EA;color:#1f2a28;\n"
        "     display:flex;align-items:center;justify-content:center;height:100vh;margin:0}\n"
        ".box{max-width:640px;padding:32px;background:#fff;border-radius:16px;box-shadow:0 8px 40px rgba(15,61,58,.12)}\n"
        "h1{font-size:20px;margin:0 0 12px}p{font-size:14px;line-height:1.8;color:#5b6664;white-space:pre-wrap}\n"
        "code{background:#F4F1EA;padding:2px 6px;border-radius:6px}\n"
        "</style></head><body><div class=\"box\"><h1>QireloAI · 桌面端</h1>\n"
        "<p>";
    static constexpr std::string_view tail =
        "</p><p>运行 <code>三端/构建三端.sh</code> 可一键重建。</p></div></body></html>";

    std::string html;
    // The 32 spare bytes leave room for some escapes; a longer result only makes the string grow.
    html.reserve(head.size() + message.size() + tail.size() + 32);
    html += head;
    // The message lands between tags, where quotes need no escaping; inside an attribute they
    // would. The pre-wrap style keeps its line breaks.
    html += escapeHtmlText(message);
    html += tail;
    return html;
}

}  // namespace qirelo
