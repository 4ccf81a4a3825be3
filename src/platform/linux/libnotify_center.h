#pragma once

#include <memory>
#include <string>

#include "platform/notifications.h"

namespace qirelo {

struct AuthorizationWaiters;

// Desktop notifications through libnotify on the session bus. Permission
// means a notification server answers and the desktop's own per-application
// switch (GNOME's org.gnome.desktop.notifications.application, where that
// schema is installed) does not turn this application off. Every
// notification is shown at once: DelayedNotificationCenter keeps the delayed
// ones. Handlers run on the thread of the calling main loop.
class LibnotifyCenter : public NotificationCenter {
public:
    explicit LibnotifyCenter(std::string appId);
    ~LibnotifyCenter() override;

    void requestAuthorization(AuthorizationHandler handler) override;
    void add(const NotificationRequest& request,
             std::function<void(std::optional<std::string> error)> handler) override;
    std::string newIdentifier() override;

private:
    std::string appId_;
    std::shared_ptr<AuthorizationWaiters> waiters_;  // main thread
};

}  // namespace qirelo
