// The main loop under a slow desktop: ten notify calls while the
// notification server (a stand-in on the test bus) takes two seconds over
// every answer. Prints, per round, the longest gap between two ticks of a
// 10 ms timer on the app's main loop, how long another bridge call made
// meanwhile took to be answered, and when the last notification was
// answered.
//
//   scripts/desktop-rig build/bin/stall_bench [ROUNDS]

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "bench_support.h"
#include "integration/desktop_rig.h"
#include "integration/notification_server.h"

namespace fs = std::filesystem;
using namespace qirelo;
using namespace qirelo::bench;

int main(int argc, char** argv)
{
    rig::setUpDesktop();
    gtk_init(&argc, &argv);
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;

    const fs::path dir = rig::home() / "bench";
    fs::create_directories(dir / "res/www");
    std::ofstream(dir / "res/www/index.html") << "<!doctype html><title>bench</title>";
    DesktopParts desktop;
    auto host = H5WebView::create(desktop.services(), {dir / "res", dir / "data", dir / "cache", "ai.qirelo.Bench"});
    GtkWidget* window = gtk_offscreen_window_new();
    gtk_container_add(GTK_CONTAINER(window), dynamic_cast<WebKitEngine&>(host->webView()).widget());
    gtk_widget_show_all(window);
    host->loadBundledH5();
    spinUntil([&] { return evaluate(host->webView(), "typeof window.VXN_NATIVE") == std::string("object"); });
    WebEngine& page = host->webView();

    printf("ten notify calls, the notification server answering each call after 2 s\n");
    for (int r = 0; r < rounds; ++r) {
        rig::SlowNotificationServer server(std::chrono::seconds(2));
        rig::StallWatch watch;
        evaluate(page, "window.__done = null; window.__count = 0; window.__t0 = performance.now();"
                       "for (let i = 0; i < 10; ++i) VXN_NATIVE.notify({title: 'T' + i}).then(() => {"
                       "  if (++__count === 10) __done = performance.now() - __t0; })");
        rig::spin(std::chrono::milliseconds(300));
        evaluate(page, "window.__other = null; const t = performance.now();"
                       "VXN_NATIVE.speechAvailable().then(() => { __other = performance.now() - t; })");
        spinUntil([&] { return evaluate(page, "String(window.__other !== null && window.__done !== null)") == "true"; },
                  std::chrono::seconds(60));
        printf("  round %d: worst main-loop gap %.1f ms   other call answered in %.1f ms   all ten answered after %.0f ms\n",
               r + 1, watch.worstMicroseconds() / 1000.0, std::stod(evaluate(page, "String(__other)").value_or("0")),
               std::stod(evaluate(page, "String(__done)").value_or("0")));
    }
    host.reset();
    gtk_widget_destroy(window);
    return 0;
}
