#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qirelo {

struct NotificationRequest {
    std::string identifier;
    std::string title;
    std::string body;
    // Seconds until delivery; none delivers at once.
    std::optional<double> delaySeconds;
};

// The longest one call to the desktop's notification server may take, and
// how many such calls showing one notification makes, one after another: a
// check that a server answers (requestAuthorization), then its capabilities
// and the notification itself (add). A notification server that does not
// answer within the limit has not shown it.
inline constexpr std::int64_t kNotificationServerCallLimitMs = 25'000;
inline constexpr int kNotificationServerCallsToShow = 3;

// The desktop's notification service. Handlers run once each, on a thread of
// the implementation's choosing.
class NotificationCenter {
public:
    virtual ~NotificationCenter() = default;
    // Whether this application may show notifications now: not granted when
    // no notification service runs or the desktop turned this application's
    // notifications off; an error (and not granted) when asking failed for
    // another reason, with its description.
    using AuthorizationHandler = std::function<void(bool granted, std::optional<std::string> error)>;
    virtual void requestAuthorization(AuthorizationHandler handler) = 0;
    // Schedules one notification with the desktop's default sound. The
    // handler gets none when the request was accepted, else a description of
    // what went wrong. The desktop's own center shows every request at once;
    // DelayedNotificationCenter, in front of it, keeps the delays.
    virtual void add(const NotificationRequest& request,
                     std::function<void(std::optional<std::string> error)> handler) = 0;
    // A new random identifier (a UUID in its canonical text form).
    virtual std::string newIdentifier() = 0;
};

}  // namespace qirelo
