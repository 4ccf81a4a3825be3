// JSON text the page wrote itself, taken in with the limits of any message.

#include <gtest/gtest.h>

#include <string>

#include "webhost/page_json.h"

using namespace qirelo;
using json = nlohmann::json;

namespace {

// Wraps `inner` in `depth` arrays: nested(2) gives [[1]].
std::string nested(int depth, const std::string& inner = "1")
{
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

// An array of `count` values, nulls and empty containers: with itself,
// count + 1 values.
std::string arrayOf(std::size_t count)
{
    // Empty containers count as values just as null does, so the limit is tested on all three:
    // arrayOf(4) is [null,[],{},null], five values with the outer array.
    const char* kinds[] = {"null", "[]", "{}"};
    std::string out = "[";
    for (std::size_t i = 0; i < count; ++i) {
        if (i)
            out += ',';
        out += kinds[i % 3];
    }
    return out += ']';
}

}  // namespace

TEST(PageJson, TakesWhatFitsAndAnswersWhatDoesNotByItsId)
{
    struct Case {
        const char* name;
        std::string text;
        // No row sets both flags: an object over a limit is tooLarge, while an array over it is
        // malformed, having no id to answer by. The id is filled in for tooLarge alone; an
        // accepted message keeps its own inside value and expects 0 here.
        bool tooLarge, malformed;
        json value, id;
    };
    const std::string deep = nested(kMaxJsonDepth + 1);
    // Braced lists become JSON: pairs that begin with a string make an object, {1, 2} an array.
    // arrayOf(kMaxJsonValues - 1) fits exactly, as the outer array counts too. With the id later,
    // the payload's own id is passed over for the top-level 7.
    const Case cases[] = {
        {"message", R"({"id":"c1","cmd":"notify","payload":{"title":"标题"}})", false, false,
         {{"id", "c1"}, {"cmd", "notify"}, {"payload", {{"title", "标题"}}}}, 0},
        {"not an object", "[1,2]", false, false, {1, 2}, 0},
        {"as deep as allowed", nested(kMaxJsonDepth - 1), false, false, json::parse(nested(kMaxJsonDepth - 1)), 0},
        {"too deep, id first", R"({"id":"c2","payload":)" + deep + "}", true, false, nullptr, "c2"},
        {"too deep, id later", R"({"cmd":"x","payload":{"id":"inner"},"id":7,"more":)" + deep + "}", true, false,
         nullptr, 7},
        {"too deep, id an object", R"({"id":{"a":1},"payload":)" + deep + "}", true, false, nullptr, 0},
        {"too deep, no object", deep, false, true, nullptr, 0},
        {"not JSON", "{id: 1}", false, true, nullptr, 0},
        {"not UTF-8", "{\"id\":\"\xff\"}", false, true, nullptr, 0},
        {"cut short", R"({"id":"c3","cmd":)", false, true, nullptr, 0},
        {"as many values as allowed", arrayOf(kMaxJsonValues - 1), false, false,
         json::parse(arrayOf(kMaxJsonValues - 1)), 0},
        {"too many values", R"({"id":"c4","payload":{"title":)" + arrayOf(kMaxJsonValues) + "}}", true, false,
         nullptr, "c4"},
        {"too many values, no object", arrayOf(kMaxJsonValues), false, true, nullptr, 0},
    };
    for (const auto& c : cases) {
        const auto parsed = parsePageJson(c.text);
        EXPECT_EQ(parsed.tooLarge, c.tooLarge) << c.name;
        EXPECT_EQ(parsed.malformed, c.malformed) << c.name;
        EXPECT_EQ(parsed.value, c.value) << c.name;
        EXPECT_EQ(parsed.id, c.id) << c.name;
    }
}

TEST(PageJson, TextOverTheLimitIsNotBuiltButKeepsItsId)
{
    std::string text = R"({"id":"big","payload":{"s":")";
    // The string alone fills the byte limit, so the wrapper takes the text over it; the JSON is
    // well-formed, which leaves size as the sole reason for refusal.
    text.append(kMaxJsonBytes, 'x');
    text += "\"}}";
    const auto parsed = parsePageJson(text);
    EXPECT_TRUE(parsed.tooLarge);
    EXPECT_TRUE(parsed.value.is_null());
    EXPECT_EQ(parsed.id, "big");
}

// Long strings (a picture's Base64) take a shorter way through the parse;
// whatever a text holds around and inside them, the result is the
// library's own, and text that is not JSON stays refused.
TEST(PageJson, LongStringsParseAsTheLibraryParsesThem)
{
    const std::string base64 = [] {
        std::string out;
        // 7 and 64 share no factor, so the index visits all 64 characters (A, H, O, ...) before it
        // repeats; none is a quote or backslash.
        for (int i = 0; out.size() < 6000; ++i)
            out += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i * 7 % 64];
        return out;
    }();
    const std::string quoted = '"' + base64 + '"';
    // The second row repeats a key, so the later value has to win, as in the library. In the row
    // with an escape at its end, two backslashes precede the quote: they form one escaped
    // backslash, and the quote closes the string.
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"a value", R"({"id":"c1","cmd":"saveImage","payload":{"base64":"data:image/png;base64,)" + base64 + R"(","filename":""}})"},
        {"a key", "{" + quoted + ":1," + quoted + ":" + quoted + "}"},
        {"alone", quoted},
        {"among short ones", R"(["a",)" + quoted + R"(,"\"",)" + quoted + R"(,"b\\"])"},
        {"an escaped quote inside", R"(["x\")" + base64 + R"(\"y"])"},
        {"an escape at its end", "[\"" + base64 + "\\\\\"," + quoted + "]"},
        {"UTF-8 inside", "[\"" + base64 + "é\"]"},
        {"a control character inside", "[\"" + base64 + "\x01\"]"},
        {"a byte that is no UTF-8 inside", "[\"" + base64 + "\xff\"]"},
        {"unterminated", "[\"" + base64},
        {"a quote too many after it", "[" + quoted + "\"]"},
        {"no comma after it", "[" + quoted + " 1]"},
        {"a bare word after it", "[" + quoted + ", nul]"},
    };
    for (const auto& c : cases) {
        // With exceptions off, bad text gives a discarded value instead of a throw; it holds no
        // result, so values are compared just for accepted text.
        const auto expected = json::parse(c.text, nullptr, /*allow_exceptions=*/false);
        const auto parsed = parseBoundedJson(c.text, kMaxJsonDepth, kMaxJsonValues);
        EXPECT_EQ(parsed.malformed, expected.is_discarded()) << c.name;
        if (!expected.is_discarded()) {
            EXPECT_EQ(parsed.value, expected) << c.name;
        }
    }
}
