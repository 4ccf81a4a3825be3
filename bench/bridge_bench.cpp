// The bridge against the bare floor of WebKitGTK messaging.
//
// 1. Round trips of VXN_NATIVE.speechAvailable() through the real web host
//    (bridge script, dispatcher, reply channel), one after another and 1,000
//    in flight, against a minimal echo: the page posts, native code answers
//    at once with a resolver call. Rounds alternate.
// 2. A 20 MiB string in a payload: the time to turn the posted message into
//    the project's JSON value (what the dispatcher gets), against
//    jsc_value_to_string of the same string alone.
// 3. The same message through the real host, posted as an object and as the
//    page's own JSON text: from the post to the page's reply, and the longest
//    the app's main loop went without a turn meanwhile.
//
//   bridge_bench [ROUNDS]     (on a display: scripts/desktop-rig)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "bench/bench_support.h"
#include "integration/desktop_rig.h"
#include "glib/glib_main_queue.h"
#include "shell/gtk/gtk_desktop.h"
#include "notifications/dbus/desktop_notification_center.h"
#include "pictures/gdk_pixbuf/picture_saving.h"
#include "webhost/webkit/jsc_json.h"
#include "webhost/webkit/webkit_engine.h"
#include "speech/page/speech_bridge.h"
#include "webhost/h5_web_view.h"

using namespace qirelo;
using namespace qirelo::bench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Starts an async page function that stores its result in window.__out,
// then waits for it.
double runPageTimer(WebEngine& engine, const std::string& call)
{
    evaluate(engine, "window.__out = null; " + call + ".then(v => { window.__out = String(v); })");
    std::optional<std::string> out;
    spinUntil([&] {
        out = evaluate(engine, "window.__out");
        return out.has_value();
    });
    return out ? std::stod(*out) : -1;
}

const char* kTimers = R"JS(
window.__seq = async (call, n) => { const t = performance.now(); for (let i = 0; i < n; i++) await call(); return performance.now() - t; };
window.__flight = async (call, n) => { const t = performance.now(); const all = []; for (let i = 0; i < n; i++) all.push(call()); await Promise.all(all); return performance.now() - t; };
)JS";

// The floor: post, and native code answers at once.
class EchoPage : public WebEngineEvents {
public:
    EchoPage()
    {
        WebEngineConfig config;
        config.messageHandlerName = "echo";
        engine = std::make_shared<WebKitEngine>(config, log);
        engine->setEvents(this);
        window = gtk_offscreen_window_new();
        gtk_container_add(GTK_CONTAINER(window), engine->widget());
        gtk_widget_show_all(window);
        engine->loadHtml("<title>echo</title>");
        spinUntil([&] { return loaded; });
        evaluate(*engine, std::string(kTimers) +
            "window.__pending = {}; window.__n = 0;"
            "window.__echoResolve = r => { const f = __pending[r.id]; delete __pending[r.id]; f(r); };"
            "window.__echoCall = () => new Promise(res => { const id = 'e' + (++__n); __pending[id] = res;"
            " window.webkit.messageHandlers.echo.postMessage({id: id, cmd: 'speechAvailable', payload: {}}); });");
    }
    ~EchoPage() override
    {
        engine->setEvents(nullptr);
        gtk_widget_destroy(window);
    }
    void didFinishNavigation() override { loaded = true; }
    void didFailNavigation(const LoadError&) override {}
    PolicyDecision decidePolicyForNavigation(const NavigationRequest&) override { return PolicyDecision::Allow; }
    void didRequestNewWindow(const NavigationRequest&) override {}
    void didReceiveScriptMessage(const std::string&, nlohmann::json body) override
    {
        engine->evaluateJavaScript("window.__echoResolve({id:" + body["id"].dump() + ",ok:true,message:'',text:''});", nullptr);
    }
    void didReceiveOversizedScriptMessage(const std::string&, const nlohmann::json&) override {}
    void webProcessTerminated() override {}

    NullLog log;
    std::shared_ptr<WebKitEngine> engine;
    GtkWidget* window = nullptr;
    bool loaded = false;
};

struct LargeMessage {
    double convertSeconds = -1;
    double floorSeconds = -1;
};

void onLargeMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data)
{
    auto* out = static_cast<LargeMessage*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    const auto t0 = Clock::now();
    auto json = jsonFromJSCValue(value).value;
    const auto t1 = Clock::now();
    JSCValue* payload = jsc_value_object_get_property(value, "payload");
    JSCValue* s = jsc_value_object_get_property(payload, "s");
    const auto t2 = Clock::now();
    gchar* text = jsc_value_to_string(s);
    const auto t3 = Clock::now();
    if (json["payload"]["s"].get_ref<const std::string&>().size() != strlen(text))
        fprintf(stderr, "size mismatch\n");
    g_free(text);
    g_object_unref(s);
    g_object_unref(payload);
    out->convertSeconds = std::chrono::duration<double>(t1 - t0).count();
    out->floorSeconds = std::chrono::duration<double>(t3 - t2).count();
}

// Posts a 20 MiB message the dispatcher refuses by name and waits for the
// reply; returns the page's time from post to reply and the worst loop gap.
std::pair<double, double> largeRoundTrip(WebEngine& page, const std::string& post,
                                         const std::string& payload = "'x'.repeat(20 * 1024 * 1024)")
{
    evaluate(page, "window.__big = " + payload + "; window.__out = null;"
                   "window.__VXN_NATIVE_RESOLVE = r => { if (r.id === 'big') window.__out = String(performance.now() - window.__t0); };");
    rig::StallWatch gaps;
    evaluate(page, "window.__t0 = performance.now(); " + post + "({id: 'big', cmd: 'nope', payload: {s: window.__big}}); 0");
    std::optional<std::string> out;
    spinUntil([&] {
        out = evaluate(page, "window.__out");
        return out.has_value();
    });
    gaps.stop();
    return {out ? std::stod(*out) / 1000 : -1, gaps.worstMicroseconds() / 1e6};
}

}  // namespace

int main(int argc, char** argv)
{
    gtk_init(&argc, &argv);
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    constexpr int kSequential = 2000;
    constexpr int kInFlight = 1000;

    char tmpl[] = "/tmp/qirelo-bench-XXXXXX";
    const fs::path dir = mkdtemp(tmpl);
    fs::create_directories(dir / "res/www");
    std::ofstream(dir / "res/www/index.html") << "<!doctype html><title>bench</title>";

    DesktopParts desktop;
    auto host = H5WebView::create(desktop.services(), {dir / "res", dir / "data", dir / "cache", "ai.qirelo.Bench"});
    GtkWidget* window = gtk_offscreen_window_new();
    gtk_container_add(GTK_CONTAINER(window), dynamic_cast<WebKitEngine&>(host->webView()).widget());
    gtk_widget_show_all(window);
    host->loadBundledH5();
    spinUntil([&] { return evaluate(host->webView(), "typeof window.VXN_NATIVE") == std::string("object"); });
    evaluate(host->webView(), kTimers);
    EchoPage echo;

    std::vector<double> appSeq, appFlight, echoSeq, echoFlight;
    for (int r = 0; r < rounds; ++r) {
        appSeq.push_back(kSequential / (runPageTimer(host->webView(), "__seq(() => VXN_NATIVE.speechAvailable(), 2000)") / 1000));
        echoSeq.push_back(kSequential / (runPageTimer(*echo.engine, "__seq(__echoCall, 2000)") / 1000));
        appFlight.push_back(kInFlight / (runPageTimer(host->webView(), "__flight(() => VXN_NATIVE.speechAvailable(), 1000)") / 1000));
        echoFlight.push_back(kInFlight / (runPageTimer(*echo.engine, "__flight(__echoCall, 1000)") / 1000));
    }
    printf("round trips, median of %d rounds (messages per second)\n", rounds);
    printf("  sequential   app %8.0f   echo %8.0f   ratio %.3f\n", median(appSeq), median(echoSeq),
           median(appSeq) / median(echoSeq));
    printf("  1000 flying  app %8.0f   echo %8.0f   ratio %.3f\n", median(appFlight), median(echoFlight),
           median(appFlight) / median(echoFlight));

    // 20 MiB through the same view the page uses.
    LargeMessage large;
    auto* manager = webkit_web_view_get_user_content_manager(
        WEBKIT_WEB_VIEW(dynamic_cast<WebKitEngine&>(host->webView()).widget()));
    g_signal_connect(manager, "script-message-received::large", G_CALLBACK(onLargeMessage), &large);
    webkit_user_content_manager_register_script_message_handler(manager, "large");
    std::vector<double> convert, floor;
    for (int r = 0; r < rounds; ++r) {
        large = {};
        evaluate(host->webView(), "window.webkit.messageHandlers.large.postMessage({id: 'c1', cmd: 'x', payload: {s: 'x'.repeat(20 * 1024 * 1024)}}); 0");
        spinUntil([&] { return large.convertSeconds >= 0; });
        convert.push_back(large.convertSeconds);
        floor.push_back(large.floorSeconds);
    }
    printf("20 MiB string to native, median of %d\n", rounds);
    printf("  message to JSON %.3f s   jsc_value_to_string %.3f s   ratio %.3f\n", median(convert), median(floor),
           median(convert) / median(floor));

    std::vector<double> rawTotal, rawGap, jsonTotal, jsonGap;
    for (int r = 0; r < rounds; ++r) {
        const auto raw = largeRoundTrip(host->webView(), "window.webkit.messageHandlers.vxn.postMessage");
        rawTotal.push_back(raw.first);
        rawGap.push_back(raw.second);
        const auto text = largeRoundTrip(host->webView(), "window.__VXN_POST_JSON");
        jsonTotal.push_back(text.first);
        jsonGap.push_back(text.second);
    }
    printf("20 MiB message through the host, post to reply, median of %d\n", rounds);
    printf("  posted object  %.3f s (main loop's worst gap %.3f s)\n", median(rawTotal), median(rawGap));
    printf("  page's JSON    %.3f s (main loop's worst gap %.3f s)\n", median(jsonTotal), median(jsonGap));

    // A few bytes in the page that JSON writes as 50 MB.
    const std::string sparse = "Object.assign([], {length: 1e7})";
    const auto rawSparse = largeRoundTrip(host->webView(), "window.webkit.messageHandlers.vxn.postMessage", sparse);
    const auto jsonSparse = largeRoundTrip(host->webView(), "window.__VXN_POST_JSON", sparse);
    printf("sparse array of length 1e7 through the host, refused as too many values, once\n");
    printf("  posted object  %.3f s (main loop's worst gap %.3f s)\n", rawSparse.first, rawSparse.second);
    printf("  page's JSON    %.3f s (main loop's worst gap %.3f s)\n", jsonSparse.first, jsonSparse.second);

    host.reset();
    gtk_widget_destroy(window);
    fs::remove_all(dir);
    return 0;
}
