#pragma once

// A real web host (WebKitGTK, the GLib main queue, the desktop's workspace
// and notification service) in a window on the test display, with recording
// log and dialogs.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>

#include "app/app_page_bridge.h"
#include "fakes/fakes.h"
#include "integration/desktop_rig.h"
#include "glib/glib_main_queue.h"
#include "shell/gtk/gtk_desktop.h"
#include "notifications/dbus/desktop_notification_center.h"
#include "app/linux_speech.h"
#include "glib/locked_state_file.h"
#include "pictures/gdk_pixbuf/picture_saving.h"
#include "base/thread_worker_pool.h"
#include "webhost/webkit/webkit_engine.h"
#include "notifications/delayed_notification_center.h"
#include "unit/temp_dir.h"
#include "webhost/h5_web_view.h"

namespace qirelo::rig {

class HostFixture : public ::testing::Test {
protected:
    // As the app does: recognisers run sandboxed wherever web processes can.
    HostFixture()
    {
        engines.whenReady([this] { speech.confineRecognizers(engines.sandboxRefusal()); });
    }

    void TearDown() override
    {
        host.reset();
        if (window)
            gtk_widget_destroy(window);
        spin(std::chrono::milliseconds(50));
    }

    void makeHost(std::optional<std::filesystem::path> resources)
    {
        WebHostServices services{engines, queue, log, dialogs, workspace,
                                 appPageBridges({queue, log, speech.bridge(), notifications, workspace, pictures})};
        host = H5WebView::create(services, {std::move(resources), dir.path() / "data", dir.path() / "cache", "ai.qirelo.Test"});
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
        gtk_container_add(GTK_CONTAINER(window), dynamic_cast<WebKitEngine&>(host->webView()).widget());
        gtk_widget_show_all(window);
    }

    // Loads res/www/index.html and waits for a new document with the bridge
    // in it and the given title.
    void loadPage(const std::string& title)
    {
        makeHost(dir.path() / "res");
        host->loadBundledH5();
        waitForBridge(title);
    }

    void waitForBridge(const std::string& title)
    {
        // A document that was already there carries the marker: wait for the new one.
        ASSERT_TRUE(waitForValue(view(), "document.title + typeof window.VXN_NATIVE + String(window.__stale)",
                                 title + "objectundefined"));
        evaluate(view(), "window.__stale = true");
    }

    // JSON.stringify of what the promise made by `call` resolves with.
    std::string settle(const std::string& call, std::chrono::milliseconds timeout = std::chrono::seconds(15))
    {
        static int counter = 0;
        const std::string slot = "__settled" + std::to_string(++counter);
        evaluate(view(), "Promise.resolve(" + call + ").then(v => { window." + slot + " = JSON.stringify(v); })");
        std::string value;
        waitUntil([&] {
            value = evaluate(view(), "window." + slot + " || null").value.value_or("");
            return !value.empty();
        }, timeout);
        return value;
    }

    WebEngine& view() { return host->webView(); }

    test::TempDir dir;
    fakes::RecordingLog log;
    GlibMainQueue queue{log};
    WebKitEngineFactory engines{log, queue};
    // Models where the app looks for them, under the test HOME.
    LinuxSpeech speech{queue, speechModelFolders("ai.qirelo.Desktop"), recognizerProgram(), log};
    fakes::RecordingDialogs dialogs;
    GioWorkspace workspace;
    DesktopNotificationCenter desktopNotifications{"ai.qirelo.Test", log};
    LockedStateFile pendingFile{dir.path() / "state" / "pending-notifications.json"};
    ThreadWorkerPool pendingWorker{log, 1};
    PendingNotificationStore pendingStore{pendingFile, pendingWorker, queue, log};
    fakes::RecordingWakeups wakeups;
    DelayedNotificationCenter notifications{desktopNotifications, pendingStore, wakeups, queue};
    PixbufCodec codec;
    NoPhotoLibrary library;
    GlibPictureFiles files;
    ThreadWorkerPool workers{log};
    SaveImageService::Parts pictures{codec, library, files, workers, wallClockSeconds};
    std::shared_ptr<H5WebView> host;
    GtkWidget* window = nullptr;
};

}  // namespace qirelo::rig
