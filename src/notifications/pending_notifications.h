#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/shared_state_file.h"

namespace qirelo {

// A delayed notification the page was told exists, kept until it is shown.
struct PendingNotification {
    std::string id;  // a UUID, also the name of its desktop timer
    std::string title;
    std::string body;
    std::int64_t dueMs = 0;  // wall-clock time to show it, ms since 1970 UTC
    // While a delivery shows it: the wall-clock time its claim runs out, so
    // that a delivery that died lets another show it. 0: nobody's.
    std::int64_t leaseUntilMs = 0;

    bool operator==(const PendingNotification&) const = default;
};

// Asks the desktop's service manager to start the application's own delivery
// of one stored notification at its time, whether or not the app still runs.
// Returns at once; the hand-over happens off the calling thread.
class NotificationWakeups {
public:
    virtual ~NotificationWakeups() = default;
    virtual void schedule(const PendingNotification& notification) = 0;
};

}  // namespace qirelo
