#include "app/notification_delivery.h"

#include <memory>

#include <glib.h>

#include "glib/glib_log.h"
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
    LockedStateFile file(storeFile);
    DesktopNotificationCenter desktop(appId, log);
    std::unique_ptr<GMainLoop, decltype(&g_main_loop_unref)> loop(g_main_loop_new(nullptr, FALSE), g_main_loop_unref);
    bool finished = false;
    deliverStoredNotification(file, desktop, log, id, [&] {
        finished = true;
        g_main_loop_quit(loop.get());
    });
    if (!finished)
        g_main_loop_run(loop.get());
    return 0;
}

}  // namespace qirelo
