/*
 * Builds a throwaway desktop in a temporary home folder and turns the GLib main loop while tests
 * wait. setUpDesktop has to run first, before GLib or GTK reads the environment, because it fills
 * the one shared path, gHome, from which the other paths are made. Opened addresses travel through
 * a file: a shell script started as the default handler appends them, and browserOpened reads them
 * back. The waiting helpers all come down to waitUntil, so callbacks of the main context run
 * inside those calls, on the caller's thread.
 */
#include "integration/desktop_rig.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <vector>
#include <map>
#include <sstream>
#include <thread>

#include <glib.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include "glib/linux_paths.h"
#include "unit/processes.h"

namespace qirelo::rig {
namespace fs = std::filesystem;
namespace {

// Empty until setUpDesktop has run; a path built earlier would be relative to the working folder.
fs::path gHome;

fs::path openedLog()
{
    return gHome / "browser-opened.txt";
}

void writeFile(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

}  // namespace

void setUpDesktop()
{
    // mkdtemp writes the final name over the six X's, so it needs this modifiable string and not a
    // temporary.
    std::string pattern = (fs::temp_directory_path() / "qirelo-home-XXXXXX").string();
    gHome = mkdtemp(pattern.data());
    setenv("HOME", gHome.c_str(), 1);
    // Set one by one because XDG variables inherited from the real session would take precedence
    // over the new HOME.
    setenv("XDG_DATA_HOME", (gHome / ".local/share").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (gHome / ".config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (gHome / ".cache").c_str(), 1);
    setenv("XDG_STATE_HOME", (gHome / ".local/state").c_str(), 1);
    // The system's data (MIME database, icons) stays; the recording browser
    // is the default through ~/.config/mimeapps.list.
    setenv("XDG_DATA_DIRS", "/usr/local/share:/usr/share", 1);
    // Keeps GTK from connecting to the accessibility bus.
    setenv("NO_AT_BRIDGE", "1", 1);

    // The user's folders, as xdg-user-dirs writes them on a Chinese desktop.
    writeFile(gHome / ".config/user-dirs.dirs", "XDG_PICTURES_DIR=\"$HOME/图片\"\n");

    const fs::path recorder = gHome / "record-uri.sh";
    // Appends one line per start, so two opened addresses give two lines in order.
    writeFile(recorder, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + openedLog().string() + "'\n");
    fs::permissions(recorder, fs::perms::owner_all);
    // It stands in for every program an address can start: the browser and
    // the handlers of other schemes alike.
    static constexpr const char* kSchemes[] = {"http", "https", "mailto", "tel", "smb", "sftp", "ssh", "made-up"};
    // Both lists are needed: the first, "x-scheme-handler/http;x-scheme-handler/https;" and so on,
    // says what the program can open, and the second makes it the default for those schemes.
    std::string mimeTypes, defaults = "[Default Applications]\n";
    for (const char* scheme : kSchemes) {
        mimeTypes.append("x-scheme-handler/").append(scheme).append(";");
        defaults.append("x-scheme-handler/").append(scheme).append("=qirelo-recording-browser.desktop\n");
    }
    writeFile(gHome / ".local/share/applications/qirelo-recording-browser.desktop",
              "[Desktop Entry]\nType=Application\nName=Recording browser\nExec=" + recorder.string()
                  + " %u\nMimeType=" + mimeTypes + "\nNoDisplay=true\n");
    writeFile(gHome / ".config/mimeapps.list", defaults);
    if (!keepWebProcessesInCacheFolder(webProcessCacheFolder()))
        fprintf(stderr, "GLib named the user's cache folder before the rig could\n");
}

fs::path webProcessCacheFolder()
{
    return gHome / ".cache" / "ai.qirelo.Test" / "web-process";
}

const fs::path& home()
{
    return gHome;
}

// A missing file, as before the first opening, gives an empty list. The script runs as a separate
// process, so its line may appear some time after the address was opened.
std::vector<std::string> browserOpened()
{
    std::vector<std::string> uris;
    std::ifstream in(openedLog());
    for (std::string line; std::getline(in, line);)
        uris.push_back(line);
    return uris;
}

void clearBrowserOpened()
{
    // With an error code, removing a file that isn't there does not throw; the script creates it
    // again on its next start.
    std::error_code ec;
    fs::remove(openedLog(), ec);
}

// The condition is tested before the clock, so one that already holds succeeds even with no time
// left. It runs again on every turn and should be cheap and free of side effects.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        // Does not block, since an idle loop could otherwise sleep past the deadline. The pause
        // comes just when nothing was ready, so waiting events are worked off without delay.
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void spin(std::chrono::milliseconds duration)
{
    waitUntil([] { return false; }, duration);
}

ScriptResult evaluate(WebEngine& engine, const std::string& script, std::chrono::milliseconds timeout)
{
    // Shared with the completion, which may come after a time-out.
    auto result = std::make_shared<std::optional<ScriptResult>>();
    // The completion holds its own reference to the result, so a late answer writes to live memory
    // after this function has returned.
    engine.evaluateJavaScript(script, [result](ScriptResult r) { *result = std::move(r); });
    if (!waitUntil([&] { return result->has_value(); }, timeout))
        return ScriptResult{std::nullopt, std::string("timed out")};
    return **result;
}

bool waitForValue(WebEngine& engine, const std::string& expression, const std::string& expected,
                  std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // A round that times out does not match and is tried again. The deadline is looked at
        // between rounds, so the last one may run past it by up to evaluate's own limit.
        const auto result = evaluate(engine, expression);
        if (result.value == expected)
            return true;
        spin(std::chrono::milliseconds(20));
    }
    return false;
}

// The kernel keeps 15 characters of a process name, hence the search text without its last letter.
std::vector<int> webProcesses()
{
    // The web process is this process's child, or, in the sandbox, a child
    // of the bubblewrap that this process started: a descendant either way.
    const auto found = test::descendantsNamed("WebKitWebProces");
    return {found.begin(), found.end()};
}

int killWebProcesses()
{
    int killed = 0;
    for (const int pid : webProcesses())
        killed += kill(pid, SIGKILL) == 0;
    return killed;
}

// The clock starts here, so the wait for the first tick counts as a gap too.
StallWatch::StallWatch()
    : last_(g_get_monotonic_time())
    , source_(g_timeout_add(10, onTick, this))
{
}

StallWatch::~StallWatch()
{
    stop();
}

void StallWatch::stop()
{
    if (source_)
        g_source_remove(source_);
    // Makes a second call harmless, as when the destructor follows an explicit stop.
    source_ = 0;
}

int StallWatch::onTick(void* data)
{
    auto* self = static_cast<StallWatch*>(data);
    const long long now = g_get_monotonic_time();
    // A gap is recorded by the tick that ends it: if the loop is held for 300 ms, the next tick
    // sees about 300,000 µs. Before that tick worst_ doesn't show it.
    self->worst_ = std::max(self->worst_, now - self->last_);
    self->last_ = now;
    return G_SOURCE_CONTINUE;
}

void clickAt(void* widget, double x, double y, unsigned button)
{
    auto* target = static_cast<GtkWidget*>(widget);
    // The widget must be realized by now, as it has no window before.
    GdkWindow* window = gtk_widget_get_window(target);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(target)));
    for (const GdkEventType type : {GDK_MOTION_NOTIFY, GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        if (type == GDK_MOTION_NOTIFY) {
            // gdk_event_free releases the event's window, so the event is given a reference of its
            // own.
            event->motion.window = GDK_WINDOW(g_object_ref(window));
            event->motion.x = x;
            event->motion.y = y;
            event->motion.time = GDK_CURRENT_TIME;
        } else {
            event->button.window = GDK_WINDOW(g_object_ref(window));
            event->button.x = x;
            event->button.y = y;
            event->button.button = button;
            event->button.time = GDK_CURRENT_TIME;
        }
        gdk_event_set_device(event, pointer);
        gtk_main_do_event(event);
        gdk_event_free(event);
        // Lets the page handle the motion before the press, and the press before the release.
        spin(std::chrono::milliseconds(50));
    }
}

}  // namespace qirelo::rig
