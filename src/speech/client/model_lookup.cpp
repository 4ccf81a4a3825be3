/*
 * Answers from memory while the stamp of a locale's folders is unchanged, and otherwise has a
 * worker read the model. The worker touches only its own copies and posts the answer to the main
 * queue, where the entry is updated and the waiting callbacks are checked again.
 */
#include "speech/client/model_lookup.h"

namespace qirelo {
namespace fs = std::filesystem;

ModelLookup::ModelLookup(std::vector<fs::path> searchFolders, WorkerPool& workers, MainQueue& mainQueue)
    : searchFolders_(std::move(searchFolders)), workers_(workers), mainQueue_(mainQueue)
{
}

const ModelLookup::Answer* ModelLookup::current(const std::string& locale)
{
    // Creates the entry on first use; map references stay valid as other locales are added.
    auto& entry = entries_[locale];
    const std::string folders = localeFoldersStamp(searchFolders_, locale);
    if (entry.answer && entry.answerFolders == folders)
        return &*entry.answer;
    if (folders.empty()) {
        // Folders that hold nothing make no model: nothing to read.
        entry.answer = Answer{};
        entry.answerFolders.clear();
        return &*entry.answer;
    }
    ask(locale, entry, folders);
    return nullptr;
}

const ModelLookup::Answer* ModelLookup::last(const std::string& locale) const
{
    const auto it = entries_.find(locale);
    return it != entries_.end() && it->second.answer ? &*it->second.answer : nullptr;
}

void ModelLookup::whenKnown(const std::string& locale, std::function<void()> then)
{
    if (current(locale)) {
        then();
        return;
    }
    entries_[locale].waiting.push_back(std::move(then));
}

void ModelLookup::ask(const std::string& locale, Entry& entry, const std::string& folders)
{
    // Repeated questions about the same state share one read. `folders` is not empty here, so an
    // empty `asked` means that no read is pending.
    if (entry.asked == folders)
        return;
    entry.asked = folders;
    workers_.run([searchFolders = searchFolders_, locale, folders, &mainQueue = mainQueue_,
                  alive = liveness_.token(), this] {
        Answer answer;
        answer.model = findLocaleModel(searchFolders, locale, &answer.problem);
        if (answer.model)
            answer.stamp = filesStamp(*answer.model);
        mainQueue.post([this, alive, locale, folders, answer = std::move(answer)]() mutable {
            if (!alive.alive())
                return;
            auto& entry = entries_[locale];
            // If the folders went from stamp A to B during the read, `asked` is already B and must
            // stay, or B would be read twice.
            if (entry.asked == folders)
                entry.asked.clear();
            entry.answer = std::move(answer);
            entry.answerFolders = folders;
            // Those waiting look again: the folders may have changed since.
            auto waiting = std::move(entry.waiting);
            // The list is emptied before the loop because whenKnown may add a callback to it
            // again.
            entry.waiting.clear();
            for (auto& then : waiting)
                whenKnown(locale, std::move(then));
        });
    });
}

}  // namespace qirelo
