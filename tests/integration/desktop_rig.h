#pragma once

// What the integration tests run against: a private HOME with its own XDG
// folders, a recording default browser, and helpers to spin the GLib main
// loop until something has happened.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "webhost/web_engine.h"

namespace qirelo::rig {

// Set up once, before GTK starts, by the test program's main().
void setUpDesktop();

const std::filesystem::path& home();
// The one folder of the user's cache the web processes may write to, named
// to GLib as the app's main() does.
std::filesystem::path webProcessCacheFolder();

// Every URI the recording browser (which also stands in for the handlers of
// mailto:, tel:, smb:, sftp:, ssh: and made-up:) was started with, in order.
std::vector<std::string> browserOpened();
void clearBrowserOpened();

// Spins the default main context until `done` is true or the time is up.
bool waitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(15));
// Spins the main context for a while.
void spin(std::chrono::milliseconds duration);

// Evaluates a script and waits for its result.
ScriptResult evaluate(WebEngine& engine, const std::string& script,
                      std::chrono::milliseconds timeout = std::chrono::seconds(15));
// Evaluates `expression` until it yields a value equal to `expected`.
bool waitForValue(WebEngine& engine, const std::string& expression, const std::string& expected,
                  std::chrono::milliseconds timeout = std::chrono::seconds(15));

// The longest a test lets the main thread be kept from its loop (µs): there
// to catch a hang or a loop blocked for seconds. Under the sanitizers one
// turn of the loop that converts a 1 MiB message takes seconds, not
// milliseconds, so the bound is wider there.
#ifdef QIRELO_SANITIZED
inline constexpr long long kWorstMainThreadGap = 8'000'000;
#else
inline constexpr long long kWorstMainThreadGap = 2'000'000;
#endif

// A 10 ms timer on the main loop that keeps the longest gap between two of
// its ticks: how long the main thread was kept from its loop while the test
// spun it.
class StallWatch {
public:
    StallWatch();
    ~StallWatch();
    StallWatch(const StallWatch&) = delete;
    StallWatch& operator=(const StallWatch&) = delete;

    void stop();
    long long worstMicroseconds() const { return worst_; }

    static int onTick(void* data);

private:
    long long last_;
    long long worst_ = 0;
    unsigned source_ = 0;
};

// A press and release of a mouse button (the first unless told) at (x, y)
// in the widget's window, as the display server would deliver them: the
// page sees a trusted click made by the user.
void clickAt(void* widget, double x, double y, unsigned button = 1);

// Kills this process's WebKit web processes with SIGKILL, as a crash would;
// returns how many there were.
// This process's web processes, and killing them.
std::vector<int> webProcesses();
int killWebProcesses();

}  // namespace qirelo::rig
