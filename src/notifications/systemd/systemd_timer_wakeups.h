#pragma once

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
// service manager never holds up the main thread or the store. Without
// systemd-run, or once it has failed, nothing more is handed over in this
// process (logged once): the app's store shows them at its next start.
class SystemdTimerWakeups : public NotificationWakeups {
public:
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
    std::thread thread_;                       // started on first use, under lock_
};

}  // namespace qirelo
