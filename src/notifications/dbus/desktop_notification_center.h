#pragma once

#include <memory>
#include <string>

#include "base/liveness.h"
#include "base/log.h"
#include "notifications/notifications.h"

namespace qirelo {

// Desktop notifications: org.freedesktop.Notifications on the session bus,
// called asynchronously, so that a slow or hung notification server never
// holds up the main thread. Permission means a notification server answers
// and the desktop's own per-application switch (GNOME's
// org.gnome.desktop.notifications.application, where that schema is
// installed) does not turn this application off. Every notification is
// shown at once: DelayedNotificationCenter keeps the delayed ones.
//
// Main thread: calls and handlers. Requests that arrive while a check is
// under way share it: a burst of notifications costs one server check and
// one capabilities call, then one Notify call each. Each call waits
// kNotificationServerCallLimitMs at most, so a notification is answered
// within kNotificationServerCallsToShow such limits of being asked for
// (permission, then add), the bus connection aside.
class DesktopNotificationCenter : public NotificationCenter {
public:
    // An exception from a handler goes to `log`.
    DesktopNotificationCenter(std::string appId, Log& log);
    // Handlers still waiting are dropped.

    DesktopNotificationCenter(const DesktopNotificationCenter&) = delete;
    DesktopNotificationCenter& operator=(const DesktopNotificationCenter&) = delete;

    void requestAuthorization(AuthorizationHandler handler) override;
    void add(const NotificationRequest& request,
             std::function<void(std::optional<std::string> error)> handler) override;
    std::string newIdentifier() override;

    struct State;

private:
    std::shared_ptr<State> state_;
    Liveness liveness_;
};

}  // namespace qirelo
