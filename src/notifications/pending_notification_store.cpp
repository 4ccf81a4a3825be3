/*
 * Keeps delayed notifications as JSON text in a shared file and decides which delivery may show
 * each one. Store calls gather in next_ on the main thread; writeNext() hands them to the worker
 * as one batch, applyPendingNotificationChanges() decodes, edits and encodes the file inside one
 * update, and finish(), posted back to the main queue, answers the batch's callbacks and sends
 * what gathered meanwhile. writing_ keeps a single batch under way.
 */
#include "notifications/pending_notification_store.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json_text.h"

namespace qirelo {
namespace {

using json = nlohmann::json;

// Written into the text but not compared when decoding, so raising it does not by itself make a
// reader turn a store down.
constexpr int kFormatVersion = 1;

}  // namespace

std::string encodePendingNotifications(const std::vector<PendingNotification>& notifications)
{
    json list = json::array();
    for (const auto& n : notifications) {
        json entry = {{"id", n.id}, {"title", n.title}, {"body", n.body}, {"due", n.dueMs}};
        // Left out when 0; decoding reads a missing lease as 0 again.
        if (n.leaseUntilMs != 0)
            entry["lease"] = n.leaseUntilMs;
        list.push_back(std::move(entry));
    }
    const json store = {{"version", kFormatVersion}, {"notifications", std::move(list)}};
    return jsonText(store) + "\n";
}

std::optional<std::vector<PendingNotification>> decodePendingNotifications(std::string_view text)
{
    // With exceptions off, bad text, an empty one included, comes back as a discarded value
    // instead of throwing.
    const json store = json::parse(text, nullptr, false);
    if (store.is_discarded() || !store.is_object())
        return std::nullopt;
    const auto list = store.find("notifications");
    if (list == store.end() || !list->is_array())
        return std::nullopt;
    std::vector<PendingNotification> notifications;
    std::unordered_set<std::string> seen;
    for (const auto& entry : *list) {
        if (!entry.is_object())
            continue;
        const auto id = entry.find("id");
        const auto due = entry.find("due");
        if (id == entry.end() || !id->is_string() || id->get_ref<const std::string&>().empty())
            continue;
        // A due time written as 1000.0 is a float and is skipped too. Both checks come before the
        // id is recorded below, so a malformed entry does not hide a later good one with the same
        // id.
        if (due == entry.end() || !due->is_number_integer())
            continue;
        // One notification an id: a second entry with the same id would be
        // claimed, and shown, a second time.
        if (!seen.insert(id->get_ref<const std::string&>()).second)
            continue;
        PendingNotification n;
        n.id = id->get<std::string>();
        n.dueMs = due->get<std::int64_t>();
        if (const auto title = entry.find("title"); title != entry.end() && title->is_string())
            n.title = title->get<std::string>();
        if (const auto body = entry.find("body"); body != entry.end() && body->is_string())
            n.body = body->get<std::string>();
        if (const auto lease = entry.find("lease"); lease != entry.end() && lease->is_number_integer())
            n.leaseUntilMs = lease->get<std::int64_t>();
        notifications.push_back(std::move(n));
    }
    return notifications;
}

bool isPendingNotificationId(std::string_view id)
{
    if (id.size() != 36)
        return false;
    for (size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        // Groups of 8, 4, 4, 4 and 12 hex digits put the dashes at these places; digits of either
        // case pass.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

PendingNotificationOutcome applyPendingNotificationChanges(SharedStateFile& file,
                                                           const PendingNotificationChanges& changes)
{
    PendingNotificationOutcome outcome;
    // Sized before the file is touched, so callers can index both by claim even when the update
    // ends early.
    outcome.claimed.assign(changes.claim.size(), std::nullopt);
    outcome.busy.assign(changes.claim.size(), false);
    const auto failure = file.update([&](const SharedFileContents& contents) -> std::optional<std::string> {
        std::vector<PendingNotification> pending;
        if (contents.state == SharedFileContents::State::Unreadable) {
            // Not knowing what is in it, leave it alone: a later turn may
            // read it again.
            outcome.problem = "无法读取待发通知：" + contents.error;
            outcome.readable = false;
            // A batch that only lists has nothing to save, so an unreadable file does not count as
            // a failed write for it.
            outcome.written = changes.add.empty() && changes.claim.empty() && changes.remove.empty()
                          && changes.release.empty();
            return std::nullopt;
        }
        if (contents.state == SharedFileContents::State::Read) {
            if (auto decoded = decodePendingNotifications(contents.text))
                pending = std::move(*decoded);
            else
                outcome.problem = "待发通知文件已损坏，已重新开始";
        }
        // A corrupt store starts as changed, so even a batch that only lists replaces it with a
        // valid one.
        bool changed = outcome.problem.has_value();
        // Indexed by id, so that a batch of thousands costs no more than
        // reading and writing the file.
        std::unordered_map<std::string, size_t> at;
        at.reserve(pending.size() + changes.add.size());
        for (size_t i = 0; i < pending.size(); ++i)
            at.emplace(pending[i].id, i);
        // An id already present keeps its stored entry and the new one is dropped; the add still
        // counts as persisted.
        for (const auto& n : changes.add) {
            if (at.emplace(n.id, pending.size()).second) {
                pending.push_back(n);
                changed = true;
            }
        }
        // Sized after the adds, so entries new in this batch are covered. Removed entries are only
        // marked here, because erasing them now would shift the positions held in `at`.
        std::vector<bool> taken(pending.size(), false);
        for (const auto& id : changes.remove) {
            if (const auto it = at.find(id); it != at.end() && !taken[it->second]) {
                taken[it->second] = true;
                changed = true;
            }
        }
        for (const auto& id : changes.release) {
            if (const auto it = at.find(id); it != at.end() && pending[it->second].leaseUntilMs != 0) {
                pending[it->second].leaseUntilMs = 0;
                changed = true;
            }
        }
        for (size_t i = 0; i < changes.claim.size(); ++i) {
            const auto it = at.find(changes.claim[i]);
            if (it == at.end() || taken[it->second])
                continue;
            auto& entry = pending[it->second];
            // A lease that ends exactly now is free. Claimed at 1,000,000, an entry is leased
            // until 1,090,000 (3 × 25,000 + 15,000 later): a claim at 1,089,999 is busy, one at
            // 1,090,000 succeeds. A second claim of the same id in one batch finds the first one's
            // lease and is busy.
            if (entry.leaseUntilMs > changes.nowMs) {
                outcome.busy[i] = true;
                continue;
            }
            entry.leaseUntilMs = changes.nowMs + kClaimLeaseMs;
            outcome.claimed[i] = entry;
            // The caller's copy carries no lease; only the entry in the file does.
            outcome.claimed[i]->leaseUntilMs = 0;
            changed = true;
        }
        // Closes the gaps in order: of A, B, C with B taken, A stays, C moves to position 1 and
        // the size becomes 2. The positions in `at` are stale from here on.
        if (std::find(taken.begin(), taken.end(), true) != taken.end()) {
            size_t kept = 0;
            for (size_t i = 0; i < pending.size(); ++i) {
                if (taken[i])
                    continue;
                if (kept != i)
                    pending[kept] = std::move(pending[i]);
                ++kept;
            }
            pending.resize(kept);
        }
        if (changes.list)
            outcome.pending = pending;
        if (!changed)
            return std::nullopt;
        return encodePendingNotifications(pending);
    });
    // The claims filled in above remain in the outcome although nothing was saved, so callers must
    // look at `written` before trusting them.
    if (failure) {
        outcome.written = false;
        outcome.problem = "无法保存待发通知：" + *failure;
    }
    return outcome;
}

PendingNotificationStore::PendingNotificationStore(SharedStateFile& file, WorkerPool& worker, MainQueue& mainQueue,
                                                   Log& log, Clock now)
    : file_(file), worker_(worker), mainQueue_(mainQueue), log_(log), now_(std::move(now))
{
}

void PendingNotificationStore::add(PendingNotification notification, std::function<void(bool persisted)> done)
{
    next_.changes.add.push_back(std::move(notification));
    next_.added.push_back(std::move(done));
    writeNext();
}

void PendingNotificationStore::claim(std::string id, std::function<void(Claim)> done)
{
    // The id and its callback go in at the same position; finish() pairs them by index.
    next_.changes.claim.push_back(std::move(id));
    next_.claimed.push_back(std::move(done));
    writeNext();
}

// Call it after the claim has been answered: within a batch, removes and releases are applied
// before claims. A later claim of the same id in that batch therefore finds it gone, or free
// again.
void PendingNotificationStore::settle(std::string id, bool shown)
{
    (shown ? next_.changes.remove : next_.changes.release).push_back(std::move(id));
    writeNext();
}

void PendingNotificationStore::list(std::function<void(std::vector<PendingNotification>)> done)
{
    next_.changes.list = true;
    next_.listed.push_back(std::move(done));
    writeNext();
}

void PendingNotificationStore::writeNext()
{
    if (writing_)
        return;  // finish() sends what gathered meanwhile
    writing_ = true;
    auto batch = std::make_shared<Batch>(std::exchange(next_, Batch{}));
    // Taken when the batch is sent, not when claim() was called, so time spent waiting behind
    // another write does not shorten the lease.
    batch->changes.nowMs = now_();
    // On the worker the task touches only the file and the queue: whoever
    // makes the store keeps both until the worker has been joined. The store
    // itself is touched by what the task posts, on the main thread, and only
    // while the store still exists (the liveness token); a queue that goes
    // drops what it never ran.
    SharedStateFile* file = &file_;
    MainQueue* queue = &mainQueue_;
    worker_.run([this, alive = liveness_.token(), file, queue, batch] {
        auto outcome = std::make_shared<PendingNotificationOutcome>(applyPendingNotificationChanges(*file, batch->changes));
        queue->post([this, alive, batch, outcome] {
            if (alive.alive())
                finish(std::move(*batch), std::move(*outcome));
        });
    });
}

void PendingNotificationStore::finish(Batch batch, PendingNotificationOutcome outcome)
{
    // Cleared before the callbacks run, so one that calls add() or claim() can start the next
    // write at once. The batch is this function's own, so such calls fill next_ without disturbing
    // the loops below.
    writing_ = false;
    if (outcome.problem && !warned_) {
        warned_ = true;
        log_.warn(*outcome.problem);
    }
    for (auto& done : batch.added)
        done(outcome.written);
    // Mine is also the answer for an id the file may not hold, since its absence could not be
    // established or saved.
    const bool unknown = !outcome.readable || !outcome.written;
    for (size_t i = 0; i < batch.claimed.size(); ++i) {
        if (outcome.claimed[i].has_value() || unknown)
            batch.claimed[i](Claim::Mine);
        else
            batch.claimed[i](outcome.busy[i] ? Claim::Busy : Claim::Gone);
    }
    for (auto& done : batch.listed)
        done(outcome.pending);
    // Adds, claims and lists are recognised by their callbacks; removes and releases have none,
    // and without their own test a settle() made during a write would wait for some later call. If
    // a callback has already started a write, writeNext() returns at once.
    if (!next_.added.empty() || !next_.claimed.empty() || !next_.listed.empty() || !next_.changes.remove.empty()
        || !next_.changes.release.empty())
        writeNext();
}

}  // namespace qirelo
