#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/worker_pool.h"
#include "base/liveness.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/main_queue.h"
#include "notifications/notifications.h"
#include "notifications/pending_notifications.h"

namespace qirelo {

// The store's text: a JSON object with "version" and "notifications", each
// notification an object with "id", "title", "body", "due" (ms since 1970)
// and, while a delivery shows it, "lease" (ms since 1970). Fields a reader does not know are ignored, so a later version's
// store still reads here. Invalid UTF-8 is written as U+FFFD.
std::string encodePendingNotifications(const std::vector<PendingNotification>& notifications);
// None when the text is not a store at all; entries without an id or a whole
// due time are skipped, and so is every entry after the first of an id.
std::optional<std::vector<PendingNotification>> decodePendingNotifications(std::string_view text);

// Whether an id can have come from this store: a UUID in its text form. The
// delivery mode takes nothing else from its command line.
bool isPendingNotificationId(std::string_view id);

// How long a claim keeps others from showing a notification: longer than
// the longest delivery, which makes every call to the notification server
// at its limit, with a margin for the store's lock and the bus connection.
// A delivery still waiting for a slow server is never overtaken; one that
// died lets another show the notification after that.
inline constexpr std::int64_t kClaimLeaseMarginMs = 15'000;
inline constexpr std::int64_t kClaimLeaseMs =
    kNotificationServerCallsToShow * kNotificationServerCallLimitMs + kClaimLeaseMarginMs;

// The changes of one turn of the store, applied under the file's lock, in
// this order.
struct PendingNotificationChanges {
    std::vector<PendingNotification> add{};
    // Shown: out of the store.
    std::vector<std::string> remove{};
    // Not shown: the claim ends and the notification waits for another try.
    std::vector<std::string> release{};
    // To be shown by the caller: leased to it until nowMs + kClaimLeaseMs,
    // unless another claim on it is still running.
    std::vector<std::string> claim{};
    bool list = false;
    std::int64_t nowMs = 0;
};

struct PendingNotificationOutcome {
    bool written = true;            // the file now holds the changes
    bool readable = true;           // the file's contents were known
    // Per claim: the notification, now leased to the caller; none when it
    // was not there or another claim holds it.
    std::vector<std::optional<PendingNotification>> claimed;
    // Per claim: another claim holds it; ask again once that runs out.
    std::vector<bool> busy;
    std::vector<PendingNotification> pending;  // with list: what the store holds after the changes
    std::optional<std::string> problem;        // a corrupt, unreadable or unwritable store
};

// Applies the changes to the file in one locked read and one write.
// Blocking; off the main thread or in the delivery process.
PendingNotificationOutcome applyPendingNotificationChanges(SharedStateFile& file,
                                                           const PendingNotificationChanges& changes);

// The delayed notifications the app has promised, kept in a file so that a
// notification outlives the app. Main thread only: calls return at once and
// their completions run later on the main queue, once the file holds the
// change. `file` and `mainQueue` must outlive the worker (it is joined
// first). The file work runs on the worker, one write at a time; whatever
// arrives while a write is under way goes into the next one, so a burst of
// calls costs a few writes, not one each. A problem with the file is logged
// once and never loses a completion.
class PendingNotificationStore {
public:
    using Clock = std::function<std::int64_t()>;  // wall-clock ms
    PendingNotificationStore(SharedStateFile& file, WorkerPool& worker, MainQueue& mainQueue, Log& log,
                             Clock now = wallClockMilliseconds);

    // `done(persisted)`: the notification is in the file.
    void add(PendingNotification notification, std::function<void(bool persisted)> done);
    enum class Claim { Mine, Gone, Busy };
    // `done(Mine)`: it is in the file and leased to this process, so no
    // other delivery shows it meanwhile; also when the file could not be read
    // or written, since a notification is better shown than lost. Gone: no
    // longer in the file. Busy: another delivery's claim holds it.
    void claim(std::string id, std::function<void(Claim)> done);
    // After a claim: `shown` takes it out of the file; otherwise its lease
    // ends and it waits there for another try.
    void settle(std::string id, bool shown);
    // What the file holds.
    void list(std::function<void(std::vector<PendingNotification>)> done);

private:
    struct Batch {
        PendingNotificationChanges changes;
        std::vector<std::function<void(bool)>> added;
        std::vector<std::function<void(Claim)>> claimed;
        std::vector<std::function<void(std::vector<PendingNotification>)>> listed;
    };

    void writeNext();
    void finish(Batch batch, PendingNotificationOutcome outcome);

    SharedStateFile& file_;
    WorkerPool& worker_;
    MainQueue& mainQueue_;
    Log& log_;
    Clock now_;
    Batch next_;
    bool writing_ = false;
    bool warned_ = false;
    Liveness liveness_;
};

}  // namespace qirelo
