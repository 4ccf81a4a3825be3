// What the page posts, as the engine hands it over, turned into JSON: a table
// of values made in a JavaScript context of their own.

#include <gtest/gtest.h>

#include <jsc/jsc.h>

#include "glib/gobject_ptr.h"
#include "webhost/webkit/jsc_json.h"

using namespace qirelo;
using nlohmann::json;

namespace {

// One context for the whole run, as the engine keeps one: a JavaScript VM
// that goes away runs the standard library's shared-pointer code compiled
// into this binary on the engine's own objects, which the sanitizers'
// type checks cannot follow.
JSCContext* context()
{
    static JSCContext* shared = jsc_context_new();
    return shared;
}

JsonConversion convertScript(const std::string& script)
{
    GObjectPtr<JSCValue> value(jsc_context_evaluate(context(), script.c_str(), static_cast<gssize>(script.size())));
    return jsonFromJSCValue(value.get());
}

}  // namespace

TEST(JscJson, ValuesComeOutAsJsonStringifyWouldWriteThem)
{
    struct Case {
        const char* script;
        json expected;
    };
    const std::string mixed = "好好好\xF0\x9F\x98\x80\xF0\x9F\x98\x80" "abcd\xC3\xA9" "f";
    const std::string mixed4 = mixed + mixed + mixed + mixed;
    const Case cases[] = {
        {"'a\\u0000b.png'", std::string("a\0b.png", 7)},
        {"'https://a.example/ok\\u0000/../../evil'", std::string("https://a.example/ok\0/../../evil", 32)},
        {"'好\\uD83D\\uDE00'", "好\xF0\x9F\x98\x80"},
        // A lone surrogate is U+FFFD and the rest of the string stays.
        {"'a\\uD800b\\uDC00c\\uD83D\\uDE00\\n\"\\\\'", "a\uFFFDb\uFFFDc\xF0\x9F\x98\x80\n\"\\"},
        {"'x.png\\uDBFF'", "x.png\uFFFD"},
        // Long enough to be counted a word at a time: CJK, emoji and ASCII.
        {"'好好好😀😀abcdéf'.repeat(4)", mixed4},
        {"'好好好😀😀abcdéf'.repeat(4) + '\\uD800'", mixed4 + "\uFFFD"},
        {"({title: '\\uDC00\\uD800', body: ['\\uD83D']})", json{{"title", "\uFFFD\uFFFD"}, {"body", json::array({"\uFFFD"})}}},
        {"Object.assign([], {length: 5, 2: 'z'})", json::array({nullptr, nullptr, "z", nullptr, nullptr})},
        {"[1, , 3.5, -0, 2 ** 60, NaN, Infinity]", json::array({1, nullptr, 3.5, 0, 1152921504606846976.0, nullptr, nullptr})},
        {"new Uint8Array([1, 2, 300])", json{{"0", 1}, {"1", 2}, {"2", 44}}},
        {"new Int16Array([-2, 7])", json{{"0", -2}, {"1", 7}}},
        {"new Float64Array([1.5, NaN])", json{{"0", 1.5}, {"1", nullptr}}},
        {"({a: undefined, f() {}, n: null, b: [undefined, () => 1], t: true})",
         json{{"n", nullptr}, {"b", json::array({nullptr, nullptr})}, {"t", true}}},
        {"({id: 'c1', cmd: 'notify', payload: {title: 'T'}})", json{{"id", "c1"}, {"cmd", "notify"}, {"payload", {{"title", "T"}}}}},
    };
    for (const auto& c : cases) {
        const auto result = convertScript(c.script);
        EXPECT_FALSE(result.tooLarge) << c.script;
        EXPECT_EQ(result.value, c.expected) << c.script;
    }
}

TEST(JscJson, WhatCannotFitIsGivenUpWithoutBeingMade)
{
    const char* tooLarge[] = {
        "Object.assign([], {length: 1e8})",
        "Object.assign([], {length: 4294967295, 7: 'x'})",
        "new Uint8Array(2e7)",
        "'x'.repeat(70 * 1024 * 1024)",
        "(() => { let v = 0; for (let i = 0; i < 1001; i++) v = [v]; return v; })()",
        "(() => { let v = {}; for (let i = 0; i < 1001; i++) v = {v}; return v; })()",
        "({id: 'c9', payload: {title: Object.assign([], {length: 1e8})}})",
        // Few bytes of text, many values: holes, element by element or not.
        "Object.assign([], {length: 1e7, 9999999: 'last'})",
        "Object.assign([], {length: 100000})",
        "[Array.from({length: 3000}, () => 0), Array.from({length: 97000}, () => [])]",
        "new Uint8Array(100000)",
        "Object.fromEntries(Array.from({length: 50000}, (_, i) => ['k' + i, [i]]))",
    };
    for (const char* script : tooLarge) {
        const auto result = convertScript(script);
        EXPECT_TRUE(result.tooLarge) << script;
        EXPECT_TRUE(result.value.is_null()) << script;
    }
    // Just inside the limits.
    const auto deep = convertScript("(() => { let v = 0; for (let i = 0; i < 1000; i++) v = [v]; return v; })()");
    EXPECT_FALSE(deep.tooLarge);
    const auto sparse = convertScript("Object.assign([], {length: 99999, 99998: 'last'})");
    ASSERT_FALSE(sparse.tooLarge);
    EXPECT_EQ(sparse.value.size(), 99999u);
    EXPECT_EQ(sparse.value[99998], "last");
    EXPECT_TRUE(sparse.value[0].is_null());
    const auto typed = convertScript("({t: new Uint8Array(99998)})");
    ASSERT_FALSE(typed.tooLarge);
    EXPECT_EQ(typed.value["t"].size(), 99998u);
}
