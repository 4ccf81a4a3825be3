// The process entry: the Linux desktop services, the application delegate,
// and the event loop.
#include "app/app_delegate.h"
#include "app/window_state.h"
#include "platform/linux/glib_log.h"
#include "platform/linux/glib_main_queue.h"
#include "platform/linux/glib_state_file.h"
#include "platform/linux/gtk_desktop.h"
#include "platform/linux/gtk_shell.h"
#include "platform/linux/libnotify_center.h"
#include "platform/linux/linux_paths.h"
#include "platform/linux/picture_saving.h"
#include "platform/linux/thread_worker_pool.h"
#include "platform/linux/webkit_engine.h"

int main()
{
    using namespace qirelo;
    const std::string appId = QIRELO_APP_ID;

    GtkShell shell(appId);
    GlibMainQueue mainQueue;
    GlibLog log;
    GtkDialogs dialogs;
    GioWorkspace workspace;
    WebKitEngineFactory engines;
    LibnotifyCenter notifications(appId);
    PixbufCodec codec;
    NoPhotoLibrary photoLibrary;
    GlibPictureFiles pictureFiles;
    ThreadWorkerPool workers;
    const SaveImageService::Parts pictures{codec, photoLibrary, pictureFiles, workers, systemSecondsSince1970};
    GlibStateFile stateFile(userStateDirectory() / appId / "window-state.ini");
    FrameAutosave autosave(stateFile, mainQueue);

    WebHostServices services{engines, mainQueue, log, dialogs, workspace, SpeechBridge::shared(), notifications, pictures};
    WebHostPaths paths{resourceDirectoryOfExecutable(), userDataDirectory(), userCacheDirectory(), appId};
    AppDelegate delegate(shell, services, paths, autosave);
    return shell.run(delegate);
}
