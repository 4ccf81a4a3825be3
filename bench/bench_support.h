/*
 * Gives a benchmark the real desktop parts a web host needs and a synchronous way to talk to its
 * page. DesktopParts builds the parts and hands them over through services(). evaluate starts a
 * script, then turns the default main context in spinUntil until the completion has stored a
 * result, so callbacks of other sources can run before it returns.
 */
#pragma once

// What the in-process benchmarks share: a silent log, spinning the main
// loop, evaluating a script and waiting for its value, medians.

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <glib.h>

#include "app/app_page_bridge.h"
#include "base/clock.h"
#include "glib/glib_main_queue.h"
#include "shell/gtk/gtk_desktop.h"
#include "notifications/dbus/desktop_notification_center.h"
#include "pictures/gdk_pixbuf/picture_saving.h"
#include "base/thread_worker_pool.h"
#include "webhost/webkit/webkit_engine.h"
#include "base/log.h"
#include "webhost/web_engine.h"
#include "app/linux_speech.h"
#include "speech/page/speech_bridge.h"
#include "webhost/h5_web_view.h"

namespace qirelo::bench {

class NullLog : public Log {
public:
    void write(std::string_view) override {}
    void warn(std::string_view) override {}
    void debug(std::string_view) override {}
};

// The real desktop parts a web host works with, the log silenced.
struct DesktopParts {
    // Members are constructed from top to bottom and destroyed in reverse, so log and queue must
    // stay above the parts built from them.
    NullLog log;
    GlibMainQueue queue{log};
    WebKitEngineFactory engines{log, queue};
    LinuxSpeech speech{queue, speechModelFolders("ai.qirelo.Desktop"), recognizerProgram(), log};
    GtkDialogs dialogs;
    GioWorkspace workspace;
    DesktopNotificationCenter notifications{"ai.qirelo.Bench", log};
    PixbufCodec codec;
    NoPhotoLibrary library;
    GlibPictureFiles files;
    ThreadWorkerPool workers{log};

    WebHostServices services()
    {
        return {engines, queue, log, dialogs, workspace,
                appPageBridges({queue, log, speech.bridge(), notifications, workspace,
                                SaveImageService::Parts{codec, library, files, workers, wallClockSeconds}})};
    }
};

inline bool spinUntil(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(120))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        // done is tested before the deadline, so a condition met in the last iteration still
        // returns true.
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        g_main_context_iteration(nullptr, TRUE);
    }
    return true;
}

inline std::optional<std::string> evaluate(WebEngine& engine, const std::string& script)
{
    // Shared with the completion, which may come after a time-out.
    auto result = std::make_shared<std::optional<ScriptResult>>();
    engine.evaluateJavaScript(script, [result](ScriptResult r) { *result = std::move(r); });
    spinUntil([&] { return result->has_value(); });
    // Empty both after a time-out and when the script's result carries no value; callers can't
    // tell the two apart.
    return *result ? (*result)->value : std::nullopt;
}

inline double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // An even count gives the upper of the two middle values: 1, 2, 3, 4 yields index 2, so 3.
    return values[values.size() / 2];
}

}  // namespace qirelo::bench
