#pragma once

#include <filesystem>
#include <vector>

#include "speech/sherpa/neural_engine.h"
#include "base/main_queue.h"
#include "speech/speech.h"

namespace qirelo {

// Offline recognisers from model folders on disk (see speech/speech_model.h),
// searched in the user's data folder first, then in the application's
// resources, afresh each time: a model installed while the app runs is used
// from then on. A PocketSphinx folder is read by PocketSphinx, a neural
// model's by the ONNX engine from `engineFolder`. A model is loaded by the
// first recognition task that needs it, on that task's thread, and kept
// while its files stay the same. Decoding runs on a thread per task; results
// reach the handler on the main queue.
class OfflineRecognizers : public SpeechRecognizers {
public:
    OfflineRecognizers(std::vector<std::filesystem::path> searchFolders, std::filesystem::path engineFolder,
                       MainQueue& mainQueue, Log& log)
        : searchFolders_(std::move(searchFolders)), engine_(std::move(engineFolder), log), mainQueue_(mainQueue) {}

    // A recogniser for any well-formed locale name; it is available while a
    // usable model for the locale is there.
    std::shared_ptr<SpeechRecognizer> forLocale(const std::string& locale) override;

    sherpa::NeuralEngine& engine() { return engine_; }

private:
    std::vector<std::filesystem::path> searchFolders_;
    sherpa::NeuralEngine engine_;
    MainQueue& mainQueue_;
};

}  // namespace qirelo
