#pragma once

#include <filesystem>
#include <vector>

#include "platform/main_queue.h"
#include "platform/speech.h"

namespace qirelo {

// Offline recognisers from model folders on disk (see speech/speech_model.h),
// searched in the user's data folder first, then in the application's
// resources. A recogniser is available while its model files are there; the
// model is loaded by the first recognition task, on that task's thread.
// Decoding runs on a thread per task; results reach the handler on the main
// queue.
class OfflineRecognizers : public SpeechRecognizers {
public:
    OfflineRecognizers(std::vector<std::filesystem::path> searchFolders, MainQueue& mainQueue)
        : searchFolders_(std::move(searchFolders)), mainQueue_(mainQueue) {}

    std::shared_ptr<SpeechRecognizer> forLocale(const std::string& locale) override;

private:
    std::vector<std::filesystem::path> searchFolders_;
    MainQueue& mainQueue_;
};

// How long a silence, once speech has begun, ends a run.
inline constexpr double kEndOfDictationSilenceSeconds = 3.0;

// Joins the text of finished utterances and the current one: Chinese with
// nothing between words, other languages with one space.
std::string joinUtterances(const std::vector<std::string>& parts, bool chinese);

}  // namespace qirelo
