#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/log.h"
#include "base/main_queue.h"
#include "notifications/notifications.h"
#include "base/clock.h"
#include "notifications/pending_notifications.h"
#include "notifications/pending_notification_store.h"

namespace qirelo {

// The desktop's notification center with delayed notifications that outlive
// the app: a delayed one is written to the store before its request is
// answered, handed to the desktop's service manager, and shown by whichever
// delivery claims it from the store first (this app's timer, or the app
// started by the service manager). At once notifications pass straight
// through. Main thread only; handlers run on the main queue.
class DelayedNotificationCenter : public NotificationCenter {
public:
    using Clock = std::function<std::int64_t()>;

    DelayedNotificationCenter(NotificationCenter& desktop, PendingNotificationStore& store,
                              NotificationWakeups& wakeups, MainQueue& mainQueue,
                              Clock now = wallClockMilliseconds);

    void requestAuthorization(AuthorizationHandler handler) override;
    void add(const NotificationRequest& request,
             std::function<void(std::optional<std::string> error)> handler) override;
    std::string newIdentifier() override;

    // Once after launch: arms what an earlier run left in the store and
    // shows, once, what came due while the app was closed.
    void restorePending();

private:
    void arm(const PendingNotification& notification, bool persisted);
    void deliver(const PendingNotification& notification, bool persisted);
    void show(const PendingNotification& notification);

    NotificationCenter& desktop_;
    PendingNotificationStore& store_;
    NotificationWakeups& wakeups_;
    MainQueue& mainQueue_;
    Clock now_;
};

// The delivery started by the desktop's service manager, in a process of its
// own: takes the notification `id` out of the store and, when it was still
// there, shows it as the app would. Blocking on the file; `done` follows once
// the desktop has answered, or at once when there is nothing to show.
void deliverStoredNotification(SharedStateFile& file, NotificationCenter& desktop, Log& log, const std::string& id,
                               std::function<void()> done);

}  // namespace qirelo
