// The bridge script in the real web engine: what each page call posts, how
// replies settle promises, the dispatcher's own commands end to end, and the
// reply channel from other threads.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "bridge/bridge_injector.h"
#include "bridge/script_batching_page.h"
#include "bridge/reply_channel.h"
#include "fakes/fakes.h"
#include "integration/desktop_rig.h"
#include "integration/host_fixture.h"
#include "glib/glib_main_queue.h"
#include "shell/gtk/gtk_desktop.h"
#include "notifications/dbus/desktop_notification_center.h"
#include "app/linux_speech.h"
#include "webhost/page_json.h"
#include "webhost/webkit/page_messages.h"
#include "webhost/webkit/webkit_engine.h"
#include "unit/temp_dir.h"
#include "webhost/h5_web_view.h"

using namespace qirelo;
using ::testing::ElementsAre;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A bare web view with the bridge injected after each load, recording what
// the page posts.
class RecordingPage : public WebEngineEvents {
public:
    // Returns only once the injection has been logged, so tests can call the bridge straight away.
    // The wait uses EXPECT because gtest's ASSERT macros return from the function, which a
    // constructor does not allow.
    explicit RecordingPage(bool withHandler)
        : injector(log, [this] { return speech.bridge().available(); })
    {
        WebEngineConfig config;
        // Left unset, the page has no handler to post to, which is the case
        // MissingHandlerResolvesAtOnceAndUsesUpItsNumber needs.
        if (withHandler)
            config.messageHandlerName = "vxn";
        engine = std::make_shared<WebKitEngine>(config, log);
        engine->setEvents(this);
        window = gtk_offscreen_window_new();
        gtk_container_add(GTK_CONTAINER(window), engine->widget());
        gtk_widget_show_all(window);
        engine->loadHtml("<!doctype html><title>Bridge</title><body>bridge</body>");
        EXPECT_TRUE(rig::waitUntil([&] { return injectedLines() == 1; }));
    }
    ~RecordingPage() override
    {
        // The engine's events are detached before anything is torn down, because they point at
        // this object; then this reference to the engine goes, and the window last.
        engine->setEvents(nullptr);
        engine.reset();
        gtk_widget_destroy(window);
    }

    // Runs after each finished load, since a new document starts with a fresh window object that
    // has no bridge in it.
    void didFinishNavigation() override { injector.inject(engine); }
    void didFailNavigation(const LoadError&) override {}
    PolicyDecision decidePolicyForNavigation(const NavigationRequest&) override { return PolicyDecision::Allow; }
    void didRequestNewWindow(const NavigationRequest&) override {}
    void didReceiveScriptMessage(const std::string&, json body) override { posted.push_back(std::move(body)); }
    void didReceiveOversizedScriptMessage(const std::string&, const json& id) override { oversized.push_back(id); }
    void webProcessTerminated() override {}

    // Counts log lines that carry the injection marker, each comparison adding 0 or 1. Tests that
    // inject a second time wait for this to reach 2.
    int injectedLines() const
    {
        int n = 0;
        for (const auto& line : log.lines)
            n += line.find("已注入") != std::string::npos;
        return n;
    }

    // Runs an expression that yields a promise and returns JSON.stringify of
    // what it resolves with.
    std::string settle(const std::string& promise)
    {
        // Each call gets a slot of its own on the window, so a promise that settles late from an
        // earlier call cannot be taken for the answer to this one.
        static int counter = 0;
        const std::string slot = "__settled" + std::to_string(++counter);
        rig::evaluate(*engine, "Promise.resolve(" + promise + ").then(v => { window." + slot + " = JSON.stringify(v); })");
        std::string value;
        rig::waitUntil([&] {
            // The slot is null until the promise's then() has run, so it is polled. A promise that
            // rejects or stays pending leaves the result empty after five seconds, and
            // json::parse() in a caller throws on that.
            value = rig::evaluate(*engine, "window." + slot + " || null").value.value_or("");
            return !value.empty();
        }, std::chrono::seconds(5));
        return value;
    }

    // The order of these members matters: the queue, the speech service and the injector are built
    // from the ones above them, and destruction runs the other way round.
    fakes::RecordingLog log;
    GlibMainQueue queue{log};
    LinuxSpeech speech{queue, speechModelFolders("ai.qirelo.Desktop"), recognizerProgram(), log};
    BridgeInjector injector;
    std::shared_ptr<WebKitEngine> engine;
    GtkWidget* window = nullptr;
    std::vector<json> posted;
    std::vector<json> oversized;
};

}  // namespace

TEST(BridgeScript, InjectionLogsAvailabilityThenTheSpeechMethods)
{
    RecordingPage page(true);
    // The constructor waited for the first line only; the line about the speech methods may come
    // later.
    ASSERT_TRUE(rig::waitUntil([&] { return page.log.lines.size() == 2; }));
    // The expected word is taken from the same speech service the injector asks, so the test holds
    // on machines with and without a recogniser.
    EXPECT_THAT(page.log.lines, ElementsAre(std::string("[QireloAI] 已注入 window.VXN_NATIVE · 系统语音可用=")
                                                + (page.speech.bridge().available() ? "是" : "否"),
                                            "[QireloAI] 桥接语音方法：function|function"));
}

TEST(BridgeScript, EachMethodPostsItsPayload)
{
    // The two tables run in parallel, and ids count up from c1 on a fresh page. A call inserted in
    // the middle therefore shifts the expected id of every row after it.
    RecordingPage page(true);
    const char* calls[] = {
        "VXN_NATIVE.notify()",
        "VXN_NATIVE.notify({title: '', body: null, afterSeconds: '5'})",
        "VXN_NATIVE.notify({title: 'T', body: 'B', afterSeconds: 2.5})",
        "VXN_NATIVE.share('hello')",
        "VXN_NATIVE.share({text: 'a', url: 'https://x.y/', title: 0})",
        "VXN_NATIVE.share()",
        "VXN_NATIVE.openURL(null)",
        "VXN_NATIVE.openURL(42)",
        "VXN_NATIVE.saveImage('AAAA')",
        "VXN_NATIVE.saveImage('AAAA', 'a.png')",
        "VXN_NATIVE.speechAvailable()",
        "VXN_NATIVE.speechStart()",
        "VXN_NATIVE.speechStop()",
    };
    for (const char* call : calls)
        rig::evaluate(*page.engine, call);
    // Must be an ASSERT: the loop below indexes posted by position and would run off its end if a
    // message were missing.
    ASSERT_TRUE(rig::waitUntil([&] { return page.posted.size() == std::size(calls); }));

    // The rows pin down how the page's arguments are coerced: an empty title takes the default
    // one, a null body becomes empty, the string '5' is not accepted as a number of seconds and
    // gives 0, a title of 0 becomes empty, and openURL turns 42 into "42" but null into an empty
    // string.
    const json expected[] = {
        {{"id", "c1"}, {"cmd", "notify"}, {"payload", {{"title", "QireloAI提醒"}, {"body", ""}, {"afterSeconds", 0}}}},
        {{"id", "c2"}, {"cmd", "notify"}, {"payload", {{"title", "QireloAI提醒"}, {"body", ""}, {"afterSeconds", 0}}}},
        {{"id", "c3"}, {"cmd", "notify"}, {"payload", {{"title", "T"}, {"body", "B"}, {"afterSeconds", 2.5}}}},
        {{"id", "c4"}, {"cmd", "share"}, {"payload", {{"text", "hello"}, {"url", ""}, {"title", ""}}}},
        {{"id", "c5"}, {"cmd", "share"}, {"payload", {{"text", "a"}, {"url", "https://x.y/"}, {"title", ""}}}},
        {{"id", "c6"}, {"cmd", "share"}, {"payload", {{"text", ""}, {"url", ""}, {"title", ""}}}},
        {{"id", "c7"}, {"cmd", "openURL"}, {"payload", {{"url", ""}}}},
        {{"id", "c8"}, {"cmd", "openURL"}, {"payload", {{"url", "42"}}}},
        {{"id", "c9"}, {"cmd", "saveImage"}, {"payload", {{"base64", "AAAA"}, {"filename", ""}}}},
        {{"id", "c10"}, {"cmd", "saveImage"}, {"payload", {{"base64", "AAAA"}, {"filename", "a.png"}}}},
        {{"id", "c11"}, {"cmd", "speechAvailable"}, {"payload", json::object()}},
        {{"id", "c12"}, {"cmd", "speechStart"}, {"payload", json::object()}},
        {{"id", "c13"}, {"cmd", "speechStop"}, {"payload", json::object()}},
    };
    for (size_t i = 0; i < std::size(calls); ++i)
        EXPECT_EQ(page.posted[i], expected[i]) << calls[i] << "\n got " << page.posted[i].dump();
    // Joining the three properties checks them in one evaluation: "macos", then 1, then true. It
    // would not tell the number 1 from the string "1".
    EXPECT_EQ(rig::evaluate(*page.engine, "VXN_NATIVE.platform + VXN_NATIVE.version + VXN_NATIVE.__vxn_injected").value,
              "macos1true");
}

TEST(BridgeScript, MissingHandlerResolvesAtOnceAndUsesUpItsNumber)
{
    RecordingPage page(false);
    // No native side exists here to reply, so the script has to answer by itself; a promise left
    // waiting would run settle() into its timeout and give an empty string.
    EXPECT_EQ(page.settle("VXN_NATIVE.notify()"), R"({"ok":false,"message":"原生桥不可用：原生桥不可用"})");
    EXPECT_TRUE(page.posted.empty());
}

TEST(BridgeScript, APayloadThatCannotBePostedResolvesAtOnce)
{
    RecordingPage page(true);
    // The engine would drop such a message silently; the page gets its answer.
    const auto result = json::parse(page.settle("VXN_NATIVE.share({text: function () {}})"));
    EXPECT_EQ(result["ok"], false);
    // Only the prefix is compared, which leaves the reason after the colon open; rfind() with
    // position 0 looks at the start of the string alone.
    EXPECT_EQ(result["message"].get<std::string>().rfind("原生桥不可用：", 0), 0u) << result.dump();
    // Replies that pass through the resolver carry a text member, even if empty; an answer made in
    // the script has none.
    EXPECT_FALSE(result.contains("text"));
    rig::evaluate(*page.engine, "VXN_NATIVE.speechStop()");
    ASSERT_TRUE(rig::waitUntil([&] { return page.posted.size() == 1; }));
    EXPECT_EQ(page.posted[0]["id"], "c2");  // the failed call used up c1
}

TEST(BridgeScript, ResolverSettlesEachIdOnceAndIgnoresTheRest)
{
    RecordingPage page(true);
    // Results are pushed as the promises settle, so the array shows the order of the replies and
    // not that of the calls.
    rig::evaluate(*page.engine, "window.__results = []; VXN_NATIVE.speechAvailable().then(r => __results.push(r));"
                                "VXN_NATIVE.speechStop().then(r => __results.push(r));");
    ASSERT_TRUE(rig::waitUntil([&] { return page.posted.size() == 2; }));
    // The first four name no pending call and must change nothing. The next settles c2, with ok: 1
    // becoming true and a null message becoming empty; the second reply to c2 comes too late. The
    // last settles c1, with ok: 0 becoming false and the extra member dropped.
    const char* replies[] = {
        "__VXN_NATIVE_RESOLVE(null)",
        "__VXN_NATIVE_RESOLVE(0)",
        "__VXN_NATIVE_RESOLVE({id: 0, ok: true, message: 'zero'})",
        "__VXN_NATIVE_RESOLVE({id: 'c99', ok: true, message: 'unknown'})",
        "__VXN_NATIVE_RESOLVE({id: 'c2', ok: 1, message: null})",
        "__VXN_NATIVE_RESOLVE({id: 'c2', ok: true, message: 'second'})",
        "__VXN_NATIVE_RESOLVE({id: 'c1', ok: 0, message: 'm', text: 't', extra: 1})",
    };
    // The wrapping function returns a plain string, so an error can only come from the resolver
    // throwing on the reply.
    for (const char* reply : replies)
        EXPECT_FALSE(rig::evaluate(*page.engine, std::string("(() => { ") + reply + "; return 'ok'; })()").error) << reply;
    // The c2 entry stands first because c2 was settled before c1.
    EXPECT_TRUE(rig::waitForValue(*page.engine, "JSON.stringify(__results)",
                                  R"([{"ok":true,"message":"","text":""},{"ok":false,"message":"m","text":"t"}])"));
}

TEST(BridgeScript, SecondEvaluationKeepsTheFirstInstance)
{
    RecordingPage page(true);
    // The promise is kept on the window and left pending across the second injection, to show that
    // the table of waiting calls survives it.
    rig::evaluate(*page.engine, "window.__first = VXN_NATIVE; window.__p = VXN_NATIVE.notify();");
    page.injector.inject(page.engine);
    ASSERT_TRUE(rig::waitUntil([&] { return page.injectedLines() == 2; }));
    EXPECT_EQ(rig::evaluate(*page.engine, "String(window.__first === window.VXN_NATIVE)").value, "true");
    rig::evaluate(*page.engine, "__VXN_NATIVE_RESOLVE({id: 'c1', ok: true, message: 'kept'})");
    EXPECT_EQ(page.settle("window.__p"), R"({"ok":true,"message":"kept","text":""})");
    rig::evaluate(*page.engine, "VXN_NATIVE.speechStop()");
    ASSERT_TRUE(rig::waitUntil([&] { return page.posted.size() == 2; }));
    // c2 and not c1: the numbering went on too. Had it started again, two calls of one page could
    // share an id and a reply could settle the wrong one.
    EXPECT_EQ(page.posted[1]["id"], "c2");
}

TEST(BridgeScript, PagesOwnObjectWithoutTheMarkerIsReplaced)
{
    RecordingPage page(true);
    // This object lacks __vxn_injected, the marker by which a second injection would otherwise
    // recognise a bridge already in place.
    rig::evaluate(*page.engine, "window.VXN_NATIVE = {notify: () => 'fake'}");
    page.injector.inject(page.engine);
    ASSERT_TRUE(rig::waitUntil([&] { return page.injectedLines() == 2; }));
    EXPECT_EQ(rig::evaluate(*page.engine, "String(VXN_NATIVE.__vxn_injected)").value, "true");
}

// The largest JSON text a page sends the app while it lives, seen before
// the view's own handler.
class LargestJsonMessage {
public:
    // The signal is registered when the web view class is initialised, so a web view must have
    // been created before this object; the fixture's SetUp has loaded a page by then. An emission
    // hook sees the signal on every view in the process, ahead of the handlers connected to one.
    LargestJsonMessage()
        : signal_(g_signal_lookup("user-message-received", WEBKIT_TYPE_WEB_VIEW))
        , hook_(g_signal_add_emission_hook(signal_, 0, seen, this, nullptr))
    {
    }
    // The hook holds a raw pointer to this object and must not outlive it.
    ~LargestJsonMessage() { g_signal_remove_emission_hook(signal_, hook_); }
    // A copy would remove the same hook a second time, while the hook would go on writing to the
    // first object.
    LargestJsonMessage(const LargestJsonMessage&) = delete;
    LargestJsonMessage& operator=(const LargestJsonMessage&) = delete;

    std::size_t bytes = 0;

private:
    static gboolean seen(GSignalInvocationHint*, guint count, const GValue* values, gpointer data)
    {
        auto* self = static_cast<LargestJsonMessage*>(data);
        // values[0] is the view that emits the signal and values[1] its first argument, the
        // message.
        auto* message = count > 1 ? WEBKIT_USER_MESSAGE(g_value_get_object(&values[1])) : nullptr;
        GVariant* parameters = message ? webkit_user_message_get_parameters(message) : nullptr;
        // This is the serialised size of the parameters, so it is never smaller than the text they
        // hold.
        if (parameters && std::string_view(webkit_user_message_get_name(message)) == page_messages::kJson)
            self->bytes = std::max<std::size_t>(self->bytes, g_variant_get_size(parameters));
        // TRUE keeps the hook installed; FALSE would remove it after the first message.
        return TRUE;
    }

    guint signal_;
    gulong hook_;
};

// The dispatcher behind the real web host, answering raw page messages.
class DispatcherRoundTrip : public rig::HostFixture {
protected:
    // The pages must exist before loadPage(), and the recorder goes in after it, since loading
    // replaces the window it patches. The body is 5000px tall so that there is something to
    // scroll.
    void SetUp() override
    {
        dir.write("res/www/index.html", "<!doctype html><title>Page</title><body style='height:5000px'>tall</body>");
        dir.write("res/www/next.html", "<!doctype html><title>Next</title>");
        loadPage("Page");
        recordReplies();
    }

    void waitForBridge(const std::string& title)
    {
        // A reload or navigation discards the patched resolver along with the old window, so
        // recording starts again, from an empty list, after each wait.
        HostFixture::waitForBridge(title);
        recordReplies();
    }

    // Records every reply the page receives, whatever its id.
    void recordReplies()
    {
        // The wrapper stores the reply and then passes it on to the real resolver, so promises
        // made through the bridge still settle.
        rig::evaluate(view(), "window.__replies = []; (() => { const resolve = window.__VXN_NATIVE_RESOLVE;"
                              "window.__VXN_NATIVE_RESOLVE = r => { __replies.push(r); resolve(r); }; })();");
    }

    // An evaluation without a value counts as no replies, which lets a waitUntil() loop carry on
    // polling.
    json replies() { return json::parse(rig::evaluate(view(), "JSON.stringify(__replies)").value.value_or("[]")); }
};

TEST_F(DispatcherRoundTrip, RawMessagesGetTheirReplies)
{
    const bool available = speech.bridge().available();
    // Eight messages but six replies: the string and the array are not objects and get none. A
    // missing id is answered as 0, command names are case-sensitive, and a cmd that is not a
    // string counts as an empty name.
    const char* posts[] = {
        "'not a dictionary'",
        "[1, 2]",
        "{cmd: 'speechAvailable'}",
        "{id: 7, cmd: 'SpeechAvailable'}",
        "{id: 's1', cmd: 'scroll', payload: {enabled: 'no'}}",
        "{id: 's2', cmd: 'scroll', payload: {enabled: false}}",
        "{id: [1, {a: true}], cmd: 42}",
        "{id: 2.5, cmd: 'scroll', payload: 'not an object'}",
    };
    for (const char* body : posts)
        rig::evaluate(host->webView(), std::string("window.webkit.messageHandlers.vxn.postMessage(") + body + ")");
    ASSERT_TRUE(rig::waitUntil([&] { return replies().size() >= 6; }));
    // Reaching six is not enough; this pause gives a reply that should not exist the time to turn
    // up and fail the comparison.
    rig::spin(std::chrono::milliseconds(200));

    // Ids come back with the type they were sent in, be it a number, a string or a nested array.
    // Scroll turns off only for a real false: 'no' and a payload that is not an object both give
    // scroll-on.
    const json expected = json::array({
        {{"id", 0}, {"ok", available}, {"message", available ? "系统语音可用" : "系统语音不可用"}, {"text", ""}},
        {{"id", 7}, {"ok", false}, {"message", "未知的原生指令：SpeechAvailable"}, {"text", ""}},
        {{"id", json::array({1, {{"a", true}}})}, {"ok", false}, {"message", "未知的原生指令："}, {"text", ""}},
        {{"id", "s1"}, {"ok", true}, {"message", "scroll-on"}, {"text", ""}},
        {{"id", "s2"}, {"ok", true}, {"message", "scroll-off"}, {"text", ""}},
        {{"id", 2.5}, {"ok", true}, {"message", "scroll-on"}, {"text", ""}},
    });
    // Scroll answers after a main-queue hop, so replies can interleave.
    auto sorted = [](json list) {
        // Comparing the dumped text gives a total order over objects whose ids differ in type;
        // both sides are sorted the same way.
        std::sort(list.begin(), list.end(), [](const json& a, const json& b) { return a.dump() < b.dump(); });
        return list;
    };
    EXPECT_EQ(sorted(replies()), sorted(expected)) << replies().dump();
}

// The page's arguments travel as the JSON the page itself writes: a Proxy
// (what front-end frameworks keep their state in) goes as what it shows,
// what JSON cannot hold answers at once with ok false, and a message of a
// few bytes that holds ten million values (holes) is refused without
// holding up the main thread.
TEST_F(DispatcherRoundTrip, ArgumentsTravelAsTheirJson)
{
    // Whether the message reached native code, which answers this fixture's
    // notifications with ok false for want of a notification service.
    const auto reachedNative = [](const json& result) {
        // The prefix marks an answer the bridge script gave because the payload could not be
        // posted, as in APayloadThatCannotBePostedResolvesAtOnce.
        return result["message"].get<std::string>().rfind("原生桥不可用：", 0) != 0;
    };
    struct Case {
        const char* call;
        bool reachesNative;
    };
    // The last three make JSON.stringify throw: a BigInt has no JSON form, an object that holds
    // itself is circular, and a revoked proxy throws on any access.
    const Case cases[] = {
        {"VXN_NATIVE.notify(new Proxy({title: '代理', body: 'x'}, {}))", true},
        {"VXN_NATIVE.notify({title: new Proxy({}, {}), body: 'x'})", true},
        {"VXN_NATIVE.notify({title: new Proxy(['a'], {}), body: 'x'})", true},
        {"VXN_NATIVE.notify({title: 1n})", false},
        {"(() => { const o = {}; o.self = o; return VXN_NATIVE.notify({title: 't', body: o}); })()", false},
        {"(() => { const r = Proxy.revocable({}, {}); r.revoke(); return VXN_NATIVE.notify({title: 't', body: r.proxy}); })()",
         false},
    };
    for (const auto& c : cases) {
        const auto result = json::parse(settle(c.call));
        EXPECT_EQ(result["ok"], false) << c.call << " → " << result.dump();
        // Since ok is false for both outcomes, only the message shows how far the call got.
        EXPECT_EQ(reachedNative(result), c.reachesNative) << c.call << " → " << result.dump();
    }

    // The watch covers just the sparse-array call and is stopped before the answer is parsed, so
    // the gap it reports belongs to that call.
    rig::StallWatch watch;
    // JSON.stringify writes each hole as null, so with its comma every hole takes 5 bytes, and ten
    // million of them would make about 50 MB of text from an array that stores no elements.
    const auto raw = settle("VXN_NATIVE.notify({title: Object.assign([], {length: 1e7}), body: 'x'})", std::chrono::seconds(120));
    watch.stop();
    const auto sparse = json::parse(raw);
    EXPECT_EQ(sparse["ok"], false) << sparse.dump();
    EXPECT_EQ(sparse["message"], CommandDispatcher::kOversizedMessage) << sparse.dump();
    EXPECT_LT(watch.worstMicroseconds(), rig::kWorstMainThreadGap);

    // Text over the limit is answered without crossing to the app.
    LargestJsonMessage largest;
    // 65 × 1024 × 1024 is 68,157,440 characters, each one byte in UTF-8.
    const auto huge = json::parse(settle("VXN_NATIVE.share({text: 'x'.repeat(65 * 1024 * 1024)})", std::chrono::seconds(120)));
    // The dump is cut to 200 characters so that a failure does not print megabytes.
    EXPECT_EQ(huge["ok"], false) << huge.dump().substr(0, 200);
    EXPECT_EQ(huge["message"], CommandDispatcher::kOversizedMessage);
    // Holds for all JSON messages seen since largest was created, and also if none arrived at all.
    EXPECT_LE(largest.bytes, kMaxJsonBytes);
    // And the page's next call is answered as ever.
    const auto next = json::parse(settle("VXN_NATIVE.notify({title: 't', body: 'x'})"));
    EXPECT_TRUE(reachedNative(next)) << next.dump();
}

TEST_F(DispatcherRoundTrip, ScrollHidesAndShowsTheVerticalScrollBar)
{
    auto scrollbarWidth = [&] {
        // innerWidth includes a vertical scroll bar and clientWidth does not, so with widths of
        // 800 and 785 the bar takes 15.
        return rig::evaluate(host->webView(), "String(window.innerWidth - document.documentElement.clientWidth)").value;
    };
    // Measured and not assumed, because the width depends on the theme; the last check wants the
    // same value back.
    const auto shown = scrollbarWidth();
    rig::evaluate(host->webView(), "window.webkit.messageHandlers.vxn.postMessage({id: 1, cmd: 'scroll', payload: {enabled: false}})");
    ASSERT_TRUE(rig::waitUntil([&] { return replies().size() == 1; }));
    // Leaves the page time for a new layout before the width is read again.
    rig::spin(std::chrono::milliseconds(100));
    EXPECT_EQ(scrollbarWidth(), "0");
    EXPECT_EQ(rig::evaluate(host->webView(), "getComputedStyle(document.documentElement).overscrollBehaviorY").value, "none");
    // The page still scrolls.
    rig::evaluate(host->webView(), "window.scrollTo(0, 1000)");
    EXPECT_TRUE(rig::waitForValue(host->webView(), "String(window.scrollY)", "1000"));

    rig::evaluate(host->webView(), "window.webkit.messageHandlers.vxn.postMessage({id: 2, cmd: 'scroll', payload: {enabled: true}})");
    ASSERT_TRUE(rig::waitUntil([&] { return replies().size() == 2; }));
    rig::spin(std::chrono::milliseconds(100));
    EXPECT_EQ(scrollbarWidth(), shown);
}

TEST_F(DispatcherRoundTrip, BridgeWorksAfterReloadNavigationAndTheErrorPage)
{
    auto callWorks = [&] {
        // The flag is cleared first, so that a value left from an earlier call in the same
        // document cannot pass. Any reply will do, since whether speech is available depends on
        // the machine.
        rig::evaluate(host->webView(), "window.__ok = null; VXN_NATIVE.speechAvailable().then(r => { __ok = 'settled'; })");
        return rig::waitForValue(host->webView(), "window.__ok", "settled");
    };
    EXPECT_TRUE(callWorks());

    host->reload();
    waitForBridge("Page");
    EXPECT_TRUE(callWorks()) << "after reload";

    rig::evaluate(host->webView(), "location.href = 'next.html'");
    waitForBridge("Next");
    EXPECT_TRUE(callWorks()) << "after navigating inside the page folder";

    // With index.html out of the way the load ends on the error page, whose title is QireloAI. The
    // file is put back before the next load, which has to find it again.
    fs::rename(dir.path() / "res/www/index.html", dir.path() / "res/www/gone.html");
    host->loadBundledH5();  // the error page
    waitForBridge("QireloAI");
    fs::rename(dir.path() / "res/www/gone.html", dir.path() / "res/www/index.html");
    host->loadBundledH5();
    waitForBridge("Page");
    EXPECT_TRUE(callWorks()) << "after the error page";
}

TEST(ReplyChannelFromThreads, ThousandRepliesArriveInOrderAndIntact)
{
    RecordingPage page(true);
    // Replaces the resolver outright, so the replies are kept as they arrive, extra members and
    // all, without any call waiting for them.
    rig::evaluate(*page.engine, "window.__got = []; window.__VXN_NATIVE_RESOLVE = r => __got.push(r);");
    fakes::RecordingLog log;
    GlibMainQueue queue(log);
    const ReplyChannel channel(queue, page.engine);
    // Each of these can break a reply pasted into a script: quotes, backslashes and newlines end
    // or alter a string literal, U+2028 and U+2029 were line terminators in older JavaScript, and
    // the emoji lies outside the 16-bit range.
    const std::string message = "quote \" backslash \\ newline \n tab \t sep \u2028 para \u2029 emoji 🎙️ </script>";
    // The space after \x01 matters to the compiler as well: a hex escape takes every hex digit
    // that follows, so an e directly behind it would be swallowed.
    const std::string text = "第二行\r\n'单引号' \x01 end";
    std::thread worker([&] {
        for (int i = 0; i < 1000; ++i)
            channel.reply(i, i % 2 == 0, message, text);
    });
    // The main loop does not run during the join, so reply() must not wait for the main thread, or
    // this would hang.
    worker.join();
    ASSERT_TRUE(rig::waitForValue(*page.engine, "String(__got.length)", "1000"));
    const json got = json::parse(rig::evaluate(*page.engine, "JSON.stringify(__got)").value.value_or("[]"));
    for (int i = 0; i < 1000; ++i) {
        // The id doubles as the position in the array, so this checks the order as well as that
        // nothing is lost or repeated.
        ASSERT_EQ(got[i]["id"], i);
        ASSERT_EQ(got[i]["ok"], i % 2 == 0);
        ASSERT_EQ(got[i]["message"], message);
        ASSERT_EQ(got[i]["text"], text);
    }
}

// Batches of scripts in the real engine: scripts without a completion that
// go to the page in one turn of the main queue run in order; one that
// throws, or does not even parse, does not stop the others; a `let` in one
// stays in it; and a script with a completion asked for after them runs
// after them.
TEST(BridgeScript, BatchedScriptsRunInOrderDespiteErrors)
{
    // The scripts here post nothing, so the page needs no message handler.
    RecordingPage page(false);
    ScriptBatchingPage batching(page.queue, page.engine);
    WebEngine& engine = *page.engine;
    rig::evaluate(engine, "window.__ran = []");
    // Posting one task that makes all the calls keeps them in a single turn of the main queue,
    // which is what puts them in one batch.
    page.queue.post([&] {
        batching.evaluateJavaScript("__ran.push(1)", nullptr);
        batching.evaluateJavaScript("throw new Error('one fails')", nullptr);
        batching.evaluateJavaScript("let local = 2; __ran.push(local)", nullptr);
        // A let at the top level of a plain script would be visible to the scripts after it; this
        // one pushes 3 only if the name is gone.
        batching.evaluateJavaScript("__ran.push(typeof local === 'undefined' ? 3 : 'leaked')", nullptr);
    });
    // Four scripts but three entries: the one that throws adds nothing and must not keep 2 and 3
    // from following.
    ASSERT_TRUE(rig::waitForValue(engine, "__ran.join()", "1,2,3"));

    page.queue.post([&] {
        batching.evaluateJavaScript("__ran.push(4)", nullptr);
        batching.evaluateJavaScript("__ran.push(5)", nullptr);
        // Unfinished on purpose: pasted together with its neighbours as plain text, it would make
        // the whole batch a syntax error and lose 4, 5 and 6.
        batching.evaluateJavaScript("__ran.push(", nullptr);
        batching.evaluateJavaScript("__ran.push(6)", nullptr);
        // Unlike the others it has a completion. Its result is ignored; the check below is that
        // the scripts asked for before it all ran, in order.
        batching.evaluateJavaScript("String(__ran.length)", [](ScriptResult) {});
    });
    EXPECT_TRUE(rig::waitForValue(engine, "__ran.join()", "1,2,3,4,5,6"));
}

// Only documents of the page's own origin reach native code. Every frame
// below tries to post an openURL from its own window, from a blank frame it
// makes and fills itself, and through its parent and the top window: the
// page's own frames get through and are answered, a sandboxed or other-origin
// frame (origin "null"), at any depth, reaches nothing and gets no reply.
class FrameOrigins : public DispatcherRoundTrip {
protected:
    // Takes the place of the base SetUp, as this fixture needs another index.html. In probe.js,
    // relay() passes the word on to nested frames, while probe() tries four routes and reports
    // what its window offers. Each attempt sits in a try block, because touching the window of
    // another origin throws and must not stop the attempts after it.
    void SetUp() override
    {
        // A frame says it is ready when it has loaded, and probes when the top
        // window asks (after the test has started recording replies).
        dir.write("res/www/probe.js", R"(
            function relay() {
              addEventListener('message', e => {
                if (e.data === 'probe') for (let i = 0; i < frames.length; ++i) frames[i].postMessage('probe', '*');
              });
            }
            function probe(tag) {
              relay();
              const post = (id, w) => {
                try { w.webkit.messageHandlers.vxn.postMessage({id, cmd: 'openURL', payload: {url: 'https://frames.example/' + id}}); } catch (e) {}
              };
              addEventListener('message', e => {
                if (e.data !== 'probe') return;
                post(tag, window);
                try { const f = document.createElement('iframe'); document.body.appendChild(f); post(tag + '-child', f.contentWindow); } catch (e) {}
                post(tag + '-parent', parent);
                post(tag + '-top', top);
                top.postMessage({tag, webkit: typeof window.webkit?.messageHandlers, origin: window.origin}, '*');
              });
              top.postMessage({tag, ready: true}, '*');
            })");
        // The tag travels in the URL fragment, so one file serves several frames; slice(1) drops
        // the leading #.
        dir.write("res/www/frame.html", "<!doctype html><body><script src=probe.js></script>"
                                        "<script>probe(location.hash.slice(1))</script>");
        // The inner frame has no sandbox attribute of its own but inherits the restrictions of the
        // frame around it.
        dir.write("res/www/nest-sandboxed.html", "<!doctype html><body><script src=probe.js></script><script>relay()</script>"
                                                "<iframe src='frame.html#nested-in-sandboxed'></iframe>");
        // One page holds both kinds, so a sandboxed frame is also tried with a parent that does
        // have the bridge.
        dir.write("res/www/nest-own.html",
                  "<!doctype html><body><script src=probe.js></script><script>relay()</script>"
                  "<iframe sandbox=allow-scripts src='frame.html#sandboxed-in-own'></iframe>"
                  "<iframe src='frame.html#own-in-own'></iframe>");
        // The document goes inside a double-quoted srcdoc attribute, hence &quot; around the tag.
        // The %s is replaced by hand below and is no printf format.
        const std::string srcdoc = "<body><script src=probe.js></script><script>probe(&quot;%s&quot;)</script>";
        auto srcdocFor = [&](const std::string& tag) {
            std::string html = srcdoc;
            html.replace(html.find("%s"), 2, tag);
            return html;
        };
        // Acts as soon as it loads, without waiting for the probe. Its tag would land in
        // __reports, and the test's table has no such entry, so the test expects no report from
        // it.
        const std::string dataDoc = "data:text/html,<script>top.postMessage({tag: 'data'}, '*');"
                                    "window.webkit.messageHandlers.vxn.postMessage({id: 'data', cmd: 'openURL', payload: {url: 'https://frames.example/data'}})</script>";
        // The listener comes before the frames, so no ready message is missed; messages without
        // ready count as reports. The blob frame also posts on loading, under an id the test does
        // not expect to see answered. The backslash in its closing script tag keeps the HTML
        // parser from ending the outer script there.
        dir.write("res/www/index.html",
                  "<!doctype html><title>Frames</title><script>window.__ready = []; window.__reports = [];"
                  "addEventListener('message', e => (e.data.ready ? __ready : __reports).push(e.data));</script><body>"
                  "<iframe sandbox=allow-scripts srcdoc=\"" + srcdocFor("sandboxed-srcdoc") + "\"></iframe>"
                  "<iframe srcdoc=\"" + srcdocFor("srcdoc") + "\"></iframe>"
                  "<iframe sandbox=allow-scripts src='frame.html#sandboxed-file'></iframe>"
                  "<iframe src='frame.html#own'></iframe>"
                  "<iframe sandbox=allow-scripts src='nest-sandboxed.html'></iframe>"
                  "<iframe src='nest-own.html'></iframe>"
                  "<iframe src=\"" + dataDoc + "\"></iframe>"
                  "<script>const blob = document.createElement('iframe'); blob.src = URL.createObjectURL(new Blob(["
                  "\"<script>window.webkit.messageHandlers.vxn.postMessage({id: 'blob', cmd: 'openURL', payload: {url: 'https://frames.example/blob'}})<\\/script>\""
                  "], {type: 'text/html'})); document.body.appendChild(blob);</script>");
        // Cleared before the load, because the data and blob documents post while the page is
        // loading and a URL they managed to open must stay on record.
        rig::clearBrowserOpened();
        loadPage("Frames");
        recordReplies();
    }
};

TEST_F(FrameOrigins, OnlyThePagesOwnDocumentsReachTheBridge)
{
    // Seven frames call probe(): four placed directly in the page, one in nest-sandboxed.html and
    // two in nest-own.html.
    ASSERT_TRUE(rig::waitForValue(view(), "String(__ready.length)", "7"))
        << rig::evaluate(view(), "JSON.stringify(__ready)").value.value_or("");
    // Reaches the direct children only; relay() carries the word to the nested ones.
    rig::evaluate(view(), "for (let i = 0; i < frames.length; ++i) frames[i].postMessage('probe', '*')");
    ASSERT_TRUE(rig::waitForValue(view(), "String(__reports.length)", "7"))
        << rig::evaluate(view(), "JSON.stringify(__reports)").value.value_or("");
    rig::evaluate(view(), "window.webkit.messageHandlers.vxn.postMessage({id: 'main', cmd: 'openURL', payload: {url: 'https://frames.example/main'}})");

    // Three own frames with four routes each, plus the main page, make 13 ids.
    std::set<std::string> expected = {"main"};
    for (const char* own : {"srcdoc", "own", "own-in-own"}) {
        for (const char* route : {"", "-child", "-parent", "-top"})
            expected.insert(std::string(own) + route);
    }
    ASSERT_TRUE(rig::waitUntil([&] { return replies().size() >= expected.size(); }));
    // Extra time for replies that should not come; without it a frame that got through late would
    // go unnoticed.
    rig::spin(std::chrono::milliseconds(500));

    std::set<std::string> answered;
    for (const auto& reply : replies())
        answered.insert(reply["id"].get<std::string>());
    EXPECT_EQ(answered, expected);
    std::set<std::string> opened;
    // What remains after the common prefix is the id of the post, so the opened addresses compare
    // directly with the expected ids.
    for (const auto& uri : rig::browserOpened())
        opened.insert(uri.substr(std::string("https://frames.example/").size()));
    // Checked apart from the replies, since a message could open its address and still leave no
    // reply in this page.
    EXPECT_EQ(opened, expected);

    const json reports = json::parse(rig::evaluate(view(), "JSON.stringify(__reports)").value.value_or("[]"));
    std::map<std::string, std::pair<std::string, std::string>> seen;
    // Maps each tag to the type of messageHandlers and the origin that the frame saw for itself.
    for (const auto& report : reports)
        seen[report["tag"]] = {report["webkit"], report["origin"]};
    // Both "undefined" and "null" are strings here: the first is what typeof returns where the
    // handlers are missing, the second how an opaque origin is written.
    const std::map<std::string, std::pair<std::string, std::string>> want = {
        {"sandboxed-srcdoc", {"undefined", "null"}},
        {"srcdoc", {"object", "qireloai://app"}},
        {"sandboxed-file", {"undefined", "null"}},
        {"own", {"object", "qireloai://app"}},
        {"nested-in-sandboxed", {"undefined", "null"}},
        {"sandboxed-in-own", {"undefined", "null"}},
        {"own-in-own", {"object", "qireloai://app"}},
    };
    EXPECT_EQ(seen, want) << reports.dump();
}
