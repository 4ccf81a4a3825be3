#include "notifications/delayed_notification_center.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

namespace qirelo {

DelayedNotificationCenter::DelayedNotificationCenter(NotificationCenter& desktop, PendingNotificationStore& store,
                                                     NotificationWakeups& wakeups, MainQueue& mainQueue, Clock now)
    : desktop_(desktop), store_(store), wakeups_(wakeups), mainQueue_(mainQueue), now_(std::move(now))
{
}

template <typename Work>
auto DelayedNotificationCenter::whileAlive(Work work) const
{
    return [alive = liveness_.token(), work = std::move(work)](auto&&... args) mutable {
        if (alive.alive())
            work(std::forward<decltype(args)>(args)...);
    };
}

void DelayedNotificationCenter::requestAuthorization(AuthorizationHandler handler)
{
    desktop_.requestAuthorization(std::move(handler));
}

std::string DelayedNotificationCenter::newIdentifier()
{
    return desktop_.newIdentifier();
}

void DelayedNotificationCenter::add(const NotificationRequest& request,
                                    std::function<void(std::optional<std::string> error)> handler)
{
    if (!request.delaySeconds) {
        desktop_.add(request, std::move(handler));
        return;
    }
    // Milliseconds, rounded up, and kept inside what the clock can count.
    constexpr double kLongest = 1e15;  // about 31,000 years
    double delayMs = std::ceil(std::min(*request.delaySeconds * 1000.0, kLongest));
    if (!(delayMs > 0))  // also NaN
        delayMs = 0;
    PendingNotification notification{request.identifier, request.title, request.body,
                                     now_() + static_cast<std::int64_t>(delayMs)};
    store_.add(notification, whileAlive([this, notification, handler = std::move(handler)](bool persisted) {
        // Not in the store: neither the service manager's delivery nor a
        // later start could find it, and the page must not count on it.
        if (!persisted) {
            handler(std::string(kNotStored));
            return;
        }
        wakeups_.schedule(notification);
        arm(notification);
        handler(std::nullopt);
    }));
}

void DelayedNotificationCenter::restorePending()
{
    store_.list(whileAlive([this](std::vector<PendingNotification> pending) {
        for (const auto& notification : pending) {
            wakeups_.schedule(notification);
            arm(notification);
        }
    }));
}

void DelayedNotificationCenter::arm(const PendingNotification& notification)
{
    // A long wait is taken an hour at a time against the wall clock, which
    // the page's time refers to, and which a suspended machine or a changed
    // clock moves under a main-loop timer.
    constexpr std::int64_t kLongestWait = 60 * 60 * 1000;
    const std::int64_t wait = std::max<std::int64_t>(0, notification.dueMs - now_());
    if (wait > kLongestWait) {
        mainQueue_.postAfter(std::chrono::milliseconds(kLongestWait),
                             whileAlive([this, notification] { arm(notification); }));
        return;
    }
    mainQueue_.postAfter(std::chrono::milliseconds(wait),
                         whileAlive([this, notification] { deliver(notification, 0); }));
}

void DelayedNotificationCenter::deliver(const PendingNotification& notification, int attempt)
{
    store_.claim(notification.id, whileAlive([this, notification, attempt](PendingNotificationStore::Claim claim) {
        switch (claim) {
        case PendingNotificationStore::Claim::Mine:
            // Out of the store only once the server has taken it.
            showStoredNotification(desktop_, notification, whileAlive([this, notification, attempt](bool shown) {
                store_.settle(notification.id, shown);
                if (!shown)
                    tryAgainLater(notification, attempt);
            }));
            return;
        case PendingNotificationStore::Claim::Busy:
            // Another delivery shows it; if that one fails, it is ours to try
            // once its claim has run out.
            tryAgainLater(notification, attempt, std::chrono::milliseconds(kClaimLeaseMs));
            return;
        case PendingNotificationStore::Claim::Gone:
            return;
        }
    }));
}

void DelayedNotificationCenter::tryAgainLater(const PendingNotification& notification, int attempt,
                                              std::chrono::milliseconds atLeast)
{
    if (attempt + 1 >= kDeliveryAttempts)
        return;  // the store keeps it for the next start
    mainQueue_.postAfter(std::max(deliveryRetryDelay(attempt), atLeast),
                         whileAlive([this, notification, attempt] { deliver(notification, attempt + 1); }));
}

std::chrono::milliseconds deliveryRetryDelay(int attempt)
{
    // 5 s, 20 s, 80 s, 320 s, …
    std::chrono::milliseconds delay(5000);
    for (int i = 0; i < attempt; ++i)
        delay *= 4;
    return delay;
}

void showStoredNotification(NotificationCenter& desktop, const PendingNotification& notification,
                            std::function<void(bool shown)> done)
{
    desktop.requestAuthorization([&desktop, notification, done = std::move(done)](bool granted,
                                                                                   std::optional<std::string>) mutable {
        if (!granted) {
            done(false);
            return;
        }
        desktop.add({notification.id, notification.title, notification.body, std::nullopt},
                    [done = std::move(done)](std::optional<std::string> error) { done(!error); });
    });
}

void deliverStoredNotification(SharedStateFile& file, NotificationCenter& desktop, Log& log, const std::string& id,
                               std::int64_t nowMs, std::function<void(bool tryAgain)> done)
{
    PendingNotificationChanges changes;
    changes.claim.push_back(id);
    changes.nowMs = nowMs;
    auto outcome = applyPendingNotificationChanges(file, changes);
    if (outcome.problem)
        log.warn(*outcome.problem);
    // Shown only when this process has certainly claimed it: a store it
    // cannot change is left to the app, which shows what it cannot claim.
    if (!outcome.written || !outcome.claimed[0]) {
        done(false);
        return;
    }
    const PendingNotification notification = std::move(*outcome.claimed[0]);
    showStoredNotification(desktop, notification, [&file, &log, id, done = std::move(done)](bool shown) {
        // Shown: out of the store. Not shown (no notification server yet):
        // it stays for the app's next try or its next start.
        PendingNotificationChanges settle;
        (shown ? settle.remove : settle.release).push_back(id);
        if (const auto problem = applyPendingNotificationChanges(file, settle).problem)
            log.warn(*problem);
        done(!shown);
    });
}

}  // namespace qirelo
