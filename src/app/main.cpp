// The process entry: the Linux desktop services, the application delegate,
// and the event loop. Started by the user's service manager with
// --deliver-notification=<id>, it only shows that stored notification.
#include <chrono>
#include <string_view>

#include "app/app_delegate.h"
#include "app/window_state.h"
#include "glib/glib_log.h"
#include "speech/gtk/gtk_speech_model_setup.h"
#include "glib/glib_main_queue.h"
#include "glib/glib_state_file.h"
#include "shell/gtk/gtk_desktop.h"
#include "shell/gtk/gtk_shell.h"
#include "notifications/dbus/desktop_notification_center.h"
#include "glib/linux_paths.h"
#include "app/linux_speech.h"
#include "glib/locked_state_file.h"
#include "app/notification_delivery.h"
#include "pictures/gdk_pixbuf/picture_saving.h"
#include "notifications/systemd/systemd_timer_wakeups.h"
#include "base/thread_worker_pool.h"
#include "webhost/webkit/webkit_engine.h"
#include "notifications/delayed_notification_center.h"
#include "notifications/pending_notification_store.h"

int main(int argc, char** argv)
{
    using namespace qirelo;
    const std::string appId = QIRELO_APP_ID;
    const auto pendingNotificationsFile = userStateDirectory() / appId / "pending-notifications.json";

    if (argc == 2 && std::string_view(argv[1]).starts_with(kDeliverNotificationOption)) {
        const std::string id(std::string_view(argv[1]).substr(std::string_view(kDeliverNotificationOption).size()));
        return runNotificationDelivery(appId, pendingNotificationsFile, id);
    }

    GtkShell shell(appId);
    GlibMainQueue mainQueue;
    GlibLog log;
    GtkDialogs dialogs;
    GioWorkspace workspace;
    WebKitEngineFactory engines;
    PixbufCodec codec;
    NoPhotoLibrary photoLibrary;
    GlibPictureFiles pictureFiles;
    ThreadWorkerPool workers;
    const SaveImageService::Parts pictures{codec, photoLibrary, pictureFiles, workers, systemSecondsSince1970};
    GlibStateFile stateFile(userStateDirectory() / appId / "window-state.ini");
    FrameAutosave autosave(stateFile, mainQueue);

    // Delayed notifications: a store on disk, written on a worker of its own,
    // and the user's systemd for the ones that come due after the app quits.
    DesktopNotificationCenter desktopNotifications(appId);
    LockedStateFile pendingFile(pendingNotificationsFile);
    ThreadWorkerPool pendingWorker(1);
    PendingNotificationStore pendingStore(pendingFile, pendingWorker, mainQueue, log);
    SystemdTimerWakeups wakeups(executablePath().value_or(""), userStateDirectory(), log);
    DelayedNotificationCenter notifications(desktopNotifications, pendingStore, wakeups, mainQueue);
    // What an earlier run left is taken up once the page has had its start.
    mainQueue.postAfter(std::chrono::seconds(1), [&notifications] { notifications.restorePending(); });

    LinuxSpeech speech(mainQueue, speechModelFolders(appId), speechEngineDirectory(), log);
    speech.bridge().share();

    WebHostServices services{engines, mainQueue, log, dialogs, workspace, SpeechBridge::shared(), notifications, pictures};
    WebHostPaths paths{resourceDirectoryOfExecutable(), userDataDirectory(), userCacheDirectory(), appId};
    GtkSpeechModelSetup speechModels(speechModelFolders(appId).front() / "zh-CN", speech.neuralEngine(), mainQueue);
    AppDelegate delegate(shell, services, paths, autosave, &speechModels);
    return shell.run(delegate);
}
