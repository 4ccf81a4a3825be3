/*
 * Detects a hung process by how long sent audio has gone untaken. Each look on the main queue
 * posts the next through arm(), until there are no runs or a stall is reported.
 */
#include "speech/client/stall_watchdog.h"

#include <algorithm>

namespace qirelo {

std::optional<std::string> stallOf(const WatchedRun& run, std::chrono::steady_clock::time_point now,
                                   const RecognizerLimits& limits)
{
    const auto limit = run.heardAny ? limits.stall : limits.load;
    // An announced decode excuses the run until its time passes, however old its audio is.
    if (run.busyUntil && now < *run.busyUntil)
        return std::nullopt;
    if (!run.oldestUnheard || now - *run.oldestUnheard <= limit)
        return std::nullopt;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    return "识别进程 " + std::to_string(seconds) + " 秒没有回应";
}

StallWatchdog::StallWatchdog(MainQueue& mainQueue, RecognizerLimits limits,
                             std::function<std::vector<WatchedRun>()> runs,
                             std::function<void(const std::string& cause)> stalled)
    : mainQueue_(mainQueue), limits_(limits), runs_(std::move(runs)), stalled_(std::move(stalled))
{
}

void StallWatchdog::arm()
{
    if (armed_)
        return;
    armed_ = true;
    // With a stall limit of 10 s, half is 5 s and the wait is 1 s; only a limit under 2 s shortens
    // it.
    const auto every = std::min<std::chrono::milliseconds>(std::chrono::seconds(1), limits_.stall / 2);
    mainQueue_.postAfter(every, [this, alive = liveness_.token()] {
        if (!alive.alive())
            return;
        // Cleared first, so that arm() can post again, whether called below or from within
        // stalled_().
        armed_ = false;
        const auto runs = runs_();
        if (runs.empty())
            return;
        const auto now = std::chrono::steady_clock::now();
        for (const auto& run : runs) {
            if (auto cause = stallOf(run, now, limits_)) {
                stalled_(*cause);
                return;
            }
        }
        arm();
    });
}

}  // namespace qirelo
