#pragma once

#include <atomic>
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

// Hands each delayed notification to the user's systemd as a transient timer
// (systemd-run --user), one at a time on a thread of its own, so that a slow
// service manager never holds up the main thread or the store. A refusal
// concerns that one notification; without systemd-run, or after
// kFailuresToGiveUp refusals in a row (no user service manager), nothing
// more is handed over in this process. The first failure is logged. What is
// not handed over stays in the store: the app shows it at its next start,
// or hands it over then.
class SystemdTimerWakeups : public NotificationWakeups {
public:
    static constexpr int kFailuresToGiveUp = 3;

    // `stateDirectory`: the XDG state folder the delivery must read the store from.
    SystemdTimerWakeups(std::string executable, std::filesystem::path stateDirectory, Log& log);
    // Drops what was not handed over yet and stops a hand-over under way.
    ~SystemdTimerWakeups() override;

    SystemdTimerWakeups(const SystemdTimerWakeups&) = delete;
    SystemdTimerWakeups& operator=(const SystemdTimerWakeups&) = delete;

    // Any thread.
    void schedule(const PendingNotification& notification) override;

private:
    void work();                                        // the hand-over thread
    bool handOver(const PendingNotification& notification);  // the hand-over thread

    std::string executable_;
    std::filesystem::path stateDirectory_;
    Log& log_;
    GCancellable* cancel_;

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<PendingNotification> waiting_;  // under lock_
    bool stopping_ = false;                    // under lock_
    bool gaveUp_ = false;                      // under lock_
    int failuresInARow_ = 0;                   // the hand-over thread
    std::atomic<bool> warned_{false};
    std::thread thread_;                       // started on first use, under lock_
};

}  // namespace qirelo
