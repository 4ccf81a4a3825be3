#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/liveness.h"
#include "base/main_queue.h"
#include "speech/client/recognizer_limits.h"

namespace qirelo {

// What the watchdog knows of one run: when the oldest audio its decoder has
// not taken went to the process, and whether the decoder has taken any yet
// (until then the model may still be loading).
struct WatchedRun {
    std::optional<std::chrono::steady_clock::time_point> oldestUnheard;
    bool heardAny = false;
    // Until when the decoder is busy with a long decode it announced.
    std::optional<std::chrono::steady_clock::time_point> busyUntil;
};

// Why a run at `now` means the process hangs ("识别进程 15 秒没有回应"); none
// while it does not.
std::optional<std::string> stallOf(const WatchedRun& run, std::chrono::steady_clock::time_point now,
                                   const RecognizerLimits& limits);

// Looks at the runs every second (at most half the stall limit) while there
// are any, and reports the first stall it finds, once a look. Main thread.
class StallWatchdog {
public:
    StallWatchdog(MainQueue& mainQueue, RecognizerLimits limits, std::function<std::vector<WatchedRun>()> runs,
                  std::function<void(const std::string& cause)> stalled);

    // Starts looking, unless it already does; it stops by itself once there
    // are no runs, or after a stall.
    void arm();

private:
    MainQueue& mainQueue_;
    const RecognizerLimits limits_;
    const std::function<std::vector<WatchedRun>()> runs_;
    const std::function<void(const std::string&)> stalled_;
    bool armed_ = false;
    Liveness liveness_;
};

}  // namespace qirelo
