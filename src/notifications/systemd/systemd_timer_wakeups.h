#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "notifications/pending_notifications.h"
#include "notifications/systemd/systemd_run_command.h"

typedef struct _GCancellable GCancellable;

namespace qirelo {

// How long a hand-over may take, and when one that failed is tried again.
struct HandOverTiming {
    // One systemd-run: longer than its own limit on a call to the service
    // manager (25 s), so that this one only ends a systemd-run that is stuck
    // where that does not reach. It is then killed, and that counts as a
    // failure.
    std::chrono::milliseconds runLimit{30'000};
    // The wait before each further try of a notification whose hand-over failed.
    std::chrono::milliseconds retryAfter{60'000};
};

// Hands each delayed notification to the user's systemd as a transient timer
// (systemd-run --user), one at a time on a thread of its own, so that a slow
// service manager never holds up the main thread or the store. Each
// systemd-run is given HandOverTiming::runLimit. A unit of the same name that
// exists already (handed over earlier, and still held by the service
// manager) counts as handed over. A notification whose hand-over failed is
// tried again, kAttempts times in all, retryAfter apart. Without
// systemd-run, or after kFailuresToGiveUp failures in a row, tries again
// included (no user service manager, or one that does not answer), nothing
// more is handed over in this process. The first failure is logged. The
// service manager's timers do not outlive it (a logout, a reboot): what is
// not handed over, or no longer held, stays in the store, and the app hands
// all of it over again at its next start (DelayedNotificationCenter::
// restorePending), and shows itself what came due meanwhile.
//
// Made and destroyed on one thread (the main thread); schedule() from any.
class SystemdTimerWakeups : public NotificationWakeups {
public:
    static constexpr int kFailuresToGiveUp = 3;
    static constexpr int kAttempts = 3;

    // `stateDirectory`: the XDG state folder the delivery must read the store from.
    SystemdTimerWakeups(std::string executable, std::filesystem::path stateDirectory, Log& log,
                        HandOverTiming timing = {});
    // Drops what was not handed over yet and stops a hand-over under way
    // (its systemd-run is killed).
    ~SystemdTimerWakeups() override;

    SystemdTimerWakeups(const SystemdTimerWakeups&) = delete;
    SystemdTimerWakeups& operator=(const SystemdTimerWakeups&) = delete;

    void schedule(const PendingNotification& notification) override;

private:
    using SteadyTime = std::chrono::steady_clock::time_point;
    struct Attempt {
        PendingNotification notification;
        int number = 0;  // 0 for the first try
        SteadyTime at{};
    };
    enum class Outcome { HandedOver, Failed, NoSystemdRun };

    void work();                                             // the hand-over thread
    bool takeNext(Attempt& next);                            // the hand-over thread, under lock_
    Outcome handOver(const PendingNotification& notification);  // the hand-over thread

    std::string executable_;
    std::filesystem::path stateDirectory_;
    Log& log_;
    HandOverTiming timing_;
    GCancellable* cancel_;

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<Attempt> waiting_;   // first tries, in order; under lock_
    std::vector<Attempt> retries_;  // under lock_
    bool stopping_ = false;         // under lock_
    bool gaveUp_ = false;           // under lock_
    int failuresInARow_ = 0;        // the hand-over thread
    std::atomic<bool> warned_{false};
    std::thread thread_;            // started on first use, under lock_
};

}  // namespace qirelo
