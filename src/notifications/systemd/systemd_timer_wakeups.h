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

typedef struct _GCancellable GCancellable;

namespace qirelo {

// The option that starts the app as the delivery of one stored notification.
inline constexpr const char* kDeliverNotificationOption = "--deliver-notification=";

// The systemd-run command line that has the user's service manager start
// `executable` as the delivery of `notification` at its time: a transient
// timer named after the notification's id, relative for a near time and on
// the calendar (wall clock) for a far one. Nothing from the notification but
// its id and time is on it.
std::vector<std::string> systemdRunArguments(const PendingNotification& notification, std::int64_t nowMs,
                                             const std::string& executable,
                                             const std::filesystem::path& stateDirectory);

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
