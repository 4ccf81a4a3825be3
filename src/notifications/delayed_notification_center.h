#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/clock.h"
#include "base/liveness.h"
#include "base/log.h"
#include "base/main_queue.h"
#include "notifications/notifications.h"
#include "notifications/pending_notifications.h"
#include "notifications/pending_notification_store.h"

namespace qirelo {

// The desktop's notification center with delayed notifications that outlive
// the app: a delayed one is written to the store before its request is
// answered, handed to the desktop's service manager, and shown by whichever
// delivery claims it from the store first (this app's timer, or the app
// started by the service manager). One the store cannot take is refused
// (kNotStored): the page is never told a reminder is kept when it would be
// lost with the app. At once notifications pass straight through. Main
// thread only; handlers run on the main queue, and nothing the center
// posted or asked for touches it once it has gone.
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

    // Once after launch: hands everything in the store to the service
    // manager again (its timers are gone after a logout or a reboot; one it
    // still holds counts as handed over), arms the app's own timers for it,
    // and shows, once, what came due while the app was closed.
    void restorePending();

    // How often a notification is tried while the app runs, before the
    // store keeps it for the next start.
    static constexpr int kDeliveryAttempts = 5;
    // The error a delayed notification gets when the store could not keep it.
    static constexpr const char* kNotStored = "无法保存延时通知";

private:
    void arm(const PendingNotification& notification);
    void deliver(const PendingNotification& notification, int attempt);
    void tryAgainLater(const PendingNotification& notification, int attempt,
                       std::chrono::milliseconds atLeast = std::chrono::milliseconds(0));
    // `work`, to run later, does nothing once the center has gone.
    template <typename Work>
    auto whileAlive(Work work) const;

    NotificationCenter& desktop_;
    PendingNotificationStore& store_;
    NotificationWakeups& wakeups_;
    MainQueue& mainQueue_;
    Clock now_;
    Liveness liveness_;
};

// The wait before try `attempt + 1` of a delivery that failed.
std::chrono::milliseconds deliveryRetryDelay(int attempt);

// Shows a stored notification as the app does: `done(true)` once the
// desktop's notification server has taken it, `done(false)` when none
// answers or it refused.
void showStoredNotification(NotificationCenter& desktop, const PendingNotification& notification,
                            std::function<void(bool shown)> done);

// The delivery started by the desktop's service manager, in a process of its
// own: claims the notification `id` in the store and, when it is there and
// nobody else's, shows it as the app would; only once the server has taken
// it is it removed from the store, otherwise it stays there for another
// try. Blocking on the file; `done` follows once the desktop has answered,
// or at once when there is nothing to show: `tryAgain` when it was claimed
// but not shown.
void deliverStoredNotification(SharedStateFile& file, NotificationCenter& desktop, Log& log, const std::string& id,
                               std::int64_t nowMs, std::function<void(bool tryAgain)> done);

}  // namespace qirelo
