#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/liveness.h"
#include "base/main_queue.h"
#include "base/worker_pool.h"
#include "speech/models/speech_model.h"

namespace qirelo {

// The model found for a locale (findLocaleModel), kept in memory and keyed
// by the stamp of the locale's folders (localeFoldersStamp: names, sizes and
// times, from stat alone). Telling a model's kind reads its files (the
// metadata of its .onnx files, as large as a model's maker made it), so
// that happens on a worker, once for each state of the folders, and the
// answer comes back through the main queue. Main thread.
class ModelLookup {
public:
    struct Answer {
        std::optional<LocaleModel> model;
        std::string problem;  // why there is none (findLocaleModel's `problem`)
        std::string stamp;    // the model's filesStamp
    };

    ModelLookup(std::vector<std::filesystem::path> searchFolders, WorkerPool& workers, MainQueue& mainQueue);

    // The answer for the locale's folders as they are now; none while a
    // worker finds it (it is asked to, and `whenKnown` runs then).
    const Answer* current(const std::string& locale);
    // The last answer found, even for an older state of the folders; none
    // before the first.
    const Answer* last(const std::string& locale) const;
    // Runs `then` on the main thread once the locale's folders, as they
    // are now, have an answer (at once when they have).
    void whenKnown(const std::string& locale, std::function<void()> then);

private:
    struct Entry {
        std::optional<Answer> answer;
        std::string answerFolders;  // the folders' stamp the answer is for
        std::string asked;          // the folders' stamp a worker is reading
        std::vector<std::function<void()>> waiting;
    };

    void ask(const std::string& locale, Entry& entry, const std::string& folders);

    const std::vector<std::filesystem::path> searchFolders_;
    WorkerPool& workers_;
    MainQueue& mainQueue_;
    std::map<std::string, Entry> entries_;
    Liveness liveness_;
};

}  // namespace qirelo
