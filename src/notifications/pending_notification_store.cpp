#include "notifications/pending_notification_store.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

namespace qirelo {
namespace {

using json = nlohmann::json;

constexpr int kFormatVersion = 1;

}  // namespace

std::string encodePendingNotifications(const std::vector<PendingNotification>& notifications)
{
    json list = json::array();
    for (const auto& n : notifications)
        list.push_back({{"id", n.id}, {"title", n.title}, {"body", n.body}, {"due", n.dueMs}});
    const json store = {{"version", kFormatVersion}, {"notifications", std::move(list)}};
    return store.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::optional<std::vector<PendingNotification>> decodePendingNotifications(std::string_view text)
{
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
    outcome.claimed.assign(changes.claim.size(), std::nullopt);
    const auto failure = file.update([&](const SharedFileContents& contents) -> std::optional<std::string> {
        std::vector<PendingNotification> pending;
        if (contents.state == SharedFileContents::State::Unreadable) {
            // Not knowing what is in it, leave it alone: a later turn may
            // read it again.
            outcome.problem = "无法读取待发通知：" + contents.error;
            outcome.readable = false;
            outcome.written = changes.add.empty() && changes.claim.empty();
            return std::nullopt;
        }
        if (contents.state == SharedFileContents::State::Read) {
            if (auto decoded = decodePendingNotifications(contents.text))
                pending = std::move(*decoded);
            else
                outcome.problem = "待发通知文件已损坏，已重新开始";
        }
        bool changed = outcome.problem.has_value();
        // Indexed by id, so that a batch of thousands costs no more than
        // reading and writing the file.
        std::unordered_map<std::string, size_t> at;
        at.reserve(pending.size() + changes.add.size());
        for (size_t i = 0; i < pending.size(); ++i)
            at.emplace(pending[i].id, i);
        for (const auto& n : changes.add) {
            if (at.emplace(n.id, pending.size()).second) {
                pending.push_back(n);
                changed = true;
            }
        }
        std::vector<bool> taken(pending.size(), false);
        for (size_t i = 0; i < changes.claim.size(); ++i) {
            const auto it = at.find(changes.claim[i]);
            if (it != at.end() && !taken[it->second]) {
                taken[it->second] = true;
                outcome.claimed[i] = pending[it->second];
                changed = true;
            }
        }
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
    if (failure) {
        outcome.written = false;
        outcome.problem = "无法保存待发通知：" + *failure;
    }
    return outcome;
}

PendingNotificationStore::PendingNotificationStore(SharedStateFile& file, WorkerPool& worker, MainQueue& mainQueue,
                                                   Log& log)
    : file_(file), worker_(worker), mainQueue_(mainQueue), log_(log)
{
}

void PendingNotificationStore::add(PendingNotification notification, std::function<void(bool persisted)> done)
{
    next_.changes.add.push_back(std::move(notification));
    next_.added.push_back(std::move(done));
    writeNext();
}

void PendingNotificationStore::claim(std::string id, std::function<void(bool claimed)> done)
{
    next_.changes.claim.push_back(std::move(id));
    next_.claimed.push_back(std::move(done));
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
    writing_ = false;
    if (outcome.problem && !warned_) {
        warned_ = true;
        log_.warn(*outcome.problem);
    }
    for (auto& done : batch.added)
        done(outcome.written);
    const bool unknown = !outcome.readable || !outcome.written;
    for (size_t i = 0; i < batch.claimed.size(); ++i)
        batch.claimed[i](outcome.claimed[i].has_value() || unknown);
    for (auto& done : batch.listed)
        done(outcome.pending);
    if (!next_.added.empty() || !next_.claimed.empty() || !next_.listed.empty())
        writeNext();
}

}  // namespace qirelo
