// The process entry: the Linux desktop services, the application delegate,
// and the event loop. Started by the user's service manager with
// --deliver-notification=<id>, it only shows that stored notification.
#include <chrono>
#include <cstdio>
#include <string_view>
#include <vector>

#include "app/app_delegate.h"
#include "app/app_page_bridge.h"
#include "app/command_line.h"
#include "app/linux_speech.h"
#include "app/notification_delivery.h"
#include "app/window_state.h"
#include "base/clock.h"
#include "base/thread_worker_pool.h"
#include "glib/glib_log.h"
#include "glib/glib_main_queue.h"
#include "glib/glib_state_file.h"
#include "glib/linux_paths.h"
#include "glib/locked_state_file.h"
#include "notifications/dbus/desktop_notification_center.h"
#include "notifications/delayed_notification_center.h"
#include "notifications/pending_notification_store.h"
#include "notifications/systemd/systemd_timer_wakeups.h"
#include "pictures/gdk_pixbuf/picture_saving.h"
#include "shell/gtk/gtk_desktop.h"
#include "shell/gtk/gtk_shell.h"
#include "speech/models/download_files.h"
#include "speech/models/gtk/gtk_speech_model_setup.h"
#include "speech/models/model_installer.h"
#include "speech/models/published_models.h"
#include "speech/models/soup/soup_model_download.h"
#include "webhost/webkit/webkit_engine.h"

int main(int argc, char** argv)
{
    using namespace qirelo;
    const std::string appId = QIRELO_APP_ID;
    const auto pendingNotificationsFile = userStateDirectory() / appId / "pending-notifications.json";

    if (argc == 2 && std::string_view(argv[1]).starts_with(kDeliverNotificationOption)) {
        const std::string id(std::string_view(argv[1]).substr(std::string_view(kDeliverNotificationOption).size()));
        return runNotificationDelivery(appId, pendingNotificationsFile, id);
    }
    // --help and --version answer without a display; no other option exists.
    if (const auto answer = answerCommandLine(argv[0] ? argv[0] : "qireloai",
                                              std::vector<std::string_view>(argv + 1, argv + argc), QIRELO_VERSION)) {
        std::fputs(answer->output.c_str(), stdout);
        std::fputs(answer->error.c_str(), stderr);
        return answer->exitStatus;
    }

    // Before anything asks GLib for the user's cache folder, and before any
    // thread starts.
    keepWebProcessesInCacheFolder(userCacheDirectory() / appId / "web-process");

    // Destroyed in the reverse order: everything that posts to the main
    // queue, or runs threads that do, goes before it; the log goes last.
    GlibLog log;
    GlibMainQueue mainQueue(log);
    GtkShell shell(appId, log);
    GtkDialogs dialogs;
    GioWorkspace workspace;
    WebKitEngineFactory engines(log, mainQueue);
    PixbufCodec codec;
    NoPhotoLibrary photoLibrary;
    GlibPictureFiles pictureFiles;
    ThreadWorkerPool workers(log);
    const SaveImageService::Parts pictures{codec, photoLibrary, pictureFiles, workers, wallClockSeconds};
    GlibStateFile stateFile(userStateDirectory() / appId / "window-state.ini");
    FrameAutosave autosave(stateFile, mainQueue);

    // Delayed notifications: a store on disk, written on a worker of its own,
    // and the user's systemd for the ones that come due after the app quits.
    DesktopNotificationCenter desktopNotifications(appId, log);
    LockedStateFile pendingFile(pendingNotificationsFile);
    ThreadWorkerPool pendingWorker(log, 1);
    PendingNotificationStore pendingStore(pendingFile, pendingWorker, mainQueue, log);
    SystemdTimerWakeups wakeups(executablePath().value_or(""), userStateDirectory(), log);
    DelayedNotificationCenter notifications(desktopNotifications, pendingStore, wakeups, mainQueue);
    // What an earlier run left is taken up once the page has had its start.
    mainQueue.postAfter(std::chrono::seconds(1), [&notifications] { notifications.restorePending(); });

    LinuxSpeech speech(mainQueue, speechModelFolders(appId), recognizerProgram(), log);
    // The recogniser reads downloaded models: it runs sandboxed wherever the
    // web processes can.
    engines.whenReady([&speech, &engines] { speech.confineRecognizers(engines.sandboxRefusal()); });
    const auto userModelFolder = speechModelFolders(appId).front() / kDictationLocale;
    // The published models come from their makers' release, over HTTPS.
    SoupModelDownload modelDownload(kSpeechModelReleaseAddress, log);
    GtkSpeechModelSetup speechModels(userModelFolder, speech.loadCheck(), modelDownload, workspace, mainQueue, log);
    // The page's first try without a model offers the download.
    speech.bridge().setNoModelHandler([&speechModels] { speechModels.offerDownload(); });
    // What an install killed halfway left (it may be gigabytes) goes, after
    // the page has had its start and off the main thread.
    mainQueue.postAfter(std::chrono::seconds(2), [&workers, userModelFolder] {
        workers.run([userModelFolder] {
            ModelInstaller(userModelFolder, {}).removeLeftovers();
            removeStaleDownloads(userModelFolder, std::filesystem::file_time_type::clock::now());
        });
    });

    // The page's bridge: each command to the service that answers it.
    const PageServices pageServices{mainQueue, log, speech.bridge(), notifications, workspace, pictures};
    WebHostServices services{engines, mainQueue, log, dialogs, workspace, appPageBridges(pageServices)};
    WebHostPaths paths{resourceDirectoryOfExecutable(), userDataDirectory(), userCacheDirectory(), appId};
    AppDelegate delegate(shell, services, paths, autosave, &speechModels);
    return shell.run(delegate);
}
