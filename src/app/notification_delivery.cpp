#include "app/notification_delivery.h"

#include <functional>
#include <memory>

#include <glib.h>

#include "base/clock.h"
#include "glib/glib_log.h"
#include "glib/glib_main_queue.h"
#include "notifications/dbus/desktop_notification_center.h"
#include "glib/locked_state_file.h"
#include "notifications/delayed_notification_center.h"
#include "notifications/pending_notification_store.h"

namespace qirelo {

int runNotificationDelivery(const std::string& appId, const std::filesystem::path& storeFile, const std::string& id)
{
    // Only what this app's own store can hold; anything else on the command
    // line is not ours to act on.
    if (!isPendingNotificationId(id))
        return 2;
    GlibLog log;
    GlibMainQueue queue(log);
    LockedStateFile file(storeFile);
    DesktopNotificationCenter desktop(appId, log);
    std::unique_ptr<GMainLoop, decltype(&g_main_loop_unref)> loop(g_main_loop_new(nullptr, FALSE), g_main_loop_unref);
    // A notification server that does not answer yet (no session bus just
    // after login, a server restarting) gets a few more tries with growing
    // waits; after them the store keeps the notification for the app.
    bool finished = false;
    std::function<void(int)> attempt = [&](int tries) {
        deliverStoredNotification(file, desktop, log, id, wallClockMilliseconds(), [&, tries](bool tryAgain) {
            if (tryAgain && tries + 1 < DelayedNotificationCenter::kDeliveryAttempts) {
                queue.postAfter(deliveryRetryDelay(tries), [&, tries] { attempt(tries + 1); });
                return;
            }
            finished = true;
            g_main_loop_quit(loop.get());
        });
    };
    attempt(0);
    if (!finished)
        g_main_loop_run(loop.get());
    return 0;
}

}  // namespace qirelo
