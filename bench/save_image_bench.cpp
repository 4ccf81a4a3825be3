// saveImage of a picture (3840×2160 unless given), from the page's call to its reply,
// against the floor of carrying the same string across the bridge and
// decoding it once (Base64, then the image) before answering. PNG and JPEG
// data URLs; rounds alternate.
//
//   save_image_bench [ROUNDS [WIDTH HEIGHT]]     (on a display: scripts/desktop-rig)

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
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "bench/bench_support.h"
#include "glib/glib_main_queue.h"
#include "glib/gobject_ptr.h"
#include "shell/gtk/gtk_desktop.h"
#include "notifications/dbus/desktop_notification_center.h"
#include "pictures/gdk_pixbuf/picture_saving.h"
#include "webhost/webkit/webkit_engine.h"
#include "pictures/save_image.h"
#include "speech/page/speech_bridge.h"
#include "webhost/h5_web_view.h"

using namespace qirelo;
using namespace qirelo::bench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// What the page reports once a timed call has settled.
using Report = std::optional<std::string>;

void onTimedMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data)
{
    GCharPtr text(jsc_value_to_string(webkit_javascript_result_get_js_value(result)));
    *static_cast<Report*>(data) = text ? text.get() : "";
}

// The page reports the time itself, through a message handler of its own:
// asking the page for it again and again would keep both processes busy
// while the app's workers decode, and so slow the app's side down (not the
// floor's, which decodes on the main thread, where nothing asks meanwhile).
double timed(WebEngine& engine, Report& report, const std::string& call)
{
    report.reset();
    evaluate(engine, "(async () => { const t = performance.now(); const r = await " + call +
                         "; window.webkit.messageHandlers.timed.postMessage((r && r.ok === false) ? 'failed ' + r.message"
                         " : String(performance.now() - t)); })()");
    spinUntil([&] { return report.has_value(); });
    const auto out = report;
    if (!out || out->rfind("failed", 0) == 0) {
        fprintf(stderr, "%s\n", out.value_or("no answer").c_str());
        std::exit(1);
    }
    return std::stod(*out) / 1000;
}

// The floor: the string crosses the bridge, is decoded once, and is answered.
void onFloorMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data)
{
    auto* engine = static_cast<WebKitEngine*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    JSCValue* text = jsc_value_object_get_property(value, "s");
    gchar* base64 = jsc_value_to_string(text);
    PixbufCodec codec;
    auto bytes = decodeBase64(withoutDataUrlHeader(base64));
    const bool ok = bytes && codec.decode(std::move(*bytes));
    g_free(base64);
    g_object_unref(text);
    engine->evaluateJavaScript(std::string("window.__floorDone(") + (ok ? "true" : "false") + ")", nullptr);
}

}  // namespace

int main(int argc, char** argv)
{
    gtk_init(&argc, &argv);
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const int width = argc > 3 ? std::atoi(argv[2]) : 3840;
    const int height = argc > 3 ? std::atoi(argv[3]) : 2160;
    char tmpl[] = "/tmp/qirelo-save-bench-XXXXXX";
    const fs::path dir = mkdtemp(tmpl);
    setenv("HOME", dir.c_str(), 1);
    fs::create_directories(dir / "res/www");
    std::ofstream(dir / "res/www/index.html") << R"(<!doctype html><title>bench</title><script>
window.makePictures = (width, height) => {
  const canvas = document.createElement('canvas'); canvas.width = width; canvas.height = height;
  const c = canvas.getContext('2d');
  for (let y = 0; y < height; y += 40) for (let x = 0; x < width; x += 40) {
    c.fillStyle = `hsl(${(x * 7 + y * 3) % 360}, ${50 + (x + y) % 50}%, ${30 + (x * y) % 40}%)`; c.fillRect(x, y, 40, 40); }
  // A photograph's grain: the PNG holds about half of the raw pixels.
  const pixels = c.getImageData(0, 0, width, height); let seed = 1;
  for (let i = 0; i < pixels.data.length; i += 4) for (let k = 0; k < 3; ++k) {
    seed = (seed * 1103515245 + 12345) >>> 0; pixels.data[i + k] += (seed >>> 24) % 24 - 12; }
  c.putImageData(pixels, 0, 0);
  window.png = canvas.toDataURL('image/png'); window.jpeg = canvas.toDataURL('image/jpeg', 0.9);
  return window.png.length + ' ' + window.jpeg.length;
};
window.floor = (s) => new Promise(resolve => { window.__floorDone = (ok) => resolve({ok}); window.webkit.messageHandlers.floor.postMessage({s}); });
</script>)";

    DesktopParts desktop;
    auto host = H5WebView::create(desktop.services(), {dir / "res", dir / "data", dir / "cache", "ai.qirelo.Bench"});
    GtkWidget* window = gtk_offscreen_window_new();
    auto& engine = dynamic_cast<WebKitEngine&>(host->webView());
    gtk_container_add(GTK_CONTAINER(window), engine.widget());
    gtk_widget_show_all(window);
    Report report;
    auto* manager = webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(engine.widget()));
    g_signal_connect(manager, "script-message-received::floor", G_CALLBACK(onFloorMessage), &engine);
    webkit_user_content_manager_register_script_message_handler(manager, "floor");
    g_signal_connect(manager, "script-message-received::timed", G_CALLBACK(onTimedMessage), &report);
    webkit_user_content_manager_register_script_message_handler(manager, "timed");
    host->loadBundledH5();
    spinUntil([&] { return evaluate(engine, "typeof window.VXN_NATIVE") == std::string("object"); });
    printf("data URL sizes (PNG JPEG): %s characters\n", evaluate(engine, "makePictures(" + std::to_string(width) + ", " + std::to_string(height) + ")").value_or("?").c_str());

    for (const char* kind : {"png", "jpeg"}) {
        std::vector<double> app, floor;
        for (int r = 0; r < rounds; ++r) {
            app.push_back(timed(engine, report, std::string("VXN_NATIVE.saveImage(window.") + kind + ", 'bench.png')"));
            floor.push_back(timed(engine, report, std::string("floor(window.") + kind + ")"));
        }
        printf("%-4s  call to reply %.3f s   floor %.3f s   ratio %.3f   (median of %d; fastest %.3f s, %.3f s, ratio %.3f)\n",
               kind, median(app), median(floor), median(app) / median(floor), rounds,
               *std::min_element(app.begin(), app.end()), *std::min_element(floor.begin(), floor.end()),
               *std::min_element(app.begin(), app.end()) / *std::min_element(floor.begin(), floor.end()));
    }
    host.reset();
    gtk_widget_destroy(window);
    fs::remove_all(dir);
    return 0;
}
