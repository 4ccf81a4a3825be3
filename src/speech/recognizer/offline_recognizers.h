#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/main_queue.h"
#include "speech/recognizer/recognition_run.h"
#include "speech/speech.h"
#include "speech/models/speech_model.h"

namespace qirelo {

// An engine that reads one family of model folders (Model: SpeechModel for
// PocketSphinx, NeuralSpeechModel for the ONNX engine), as the recognisers
// use it. What it loaded is kept while the model's files stay the same.
template <typename Model>
class ModelEngine {
public:
    virtual ~ModelEngine() = default;
    // Why a run on `model` cannot be tried now (its engine is missing, or
    // it failed to load), for the user; none when it can. Cheap; it may
    // start, off the calling thread, what a run will need. Main thread.
    virtual std::optional<std::string> whyNotUsable(const Model& model) = 0;
    // A run on `model`, not yet begun. Main thread.
    virtual std::shared_ptr<RecognitionRun> makeRun(const Model& model, std::shared_ptr<QueuedRequest> request,
                                                    RecognitionHandler handler, MainQueue& mainQueue,
                                                    bool chinese) = 0;
};

using SpeechModelEngine = ModelEngine<SpeechModel>;
using NeuralModelEngine = ModelEngine<NeuralSpeechModel>;

// Offline recognisers from model folders on disk (see speech/models/speech_model.h),
// searched in the user's data folder first, then in the application's
// resources, afresh each time: a model installed while the app runs is used
// from then on. A PocketSphinx folder goes to one engine, a neural model's
// to the other. Decoding runs on a thread per task; results reach the
// handler on the main queue. Made, used and destroyed on the main thread;
// destroying it cancels the runs and waits for their threads, so it goes
// before the main queue and the engines do.
class OfflineRecognizers : public SpeechRecognizers {
public:
    OfflineRecognizers(std::vector<std::filesystem::path> searchFolders, SpeechModelEngine& sphinx,
                       NeuralModelEngine& neural, MainQueue& mainQueue)
        : searchFolders_(std::move(searchFolders)), sphinx_(sphinx), neural_(neural), mainQueue_(mainQueue)
    {
    }

    // A recogniser for any well-formed locale name; it is available while a
    // usable model for the locale is there.
    std::shared_ptr<SpeechRecognizer> forLocale(const std::string& locale) override;

private:
    std::vector<std::filesystem::path> searchFolders_;
    SpeechModelEngine& sphinx_;
    NeuralModelEngine& neural_;
    MainQueue& mainQueue_;
    RecognitionThreads threads_;  // the runs end before the rest goes
};

}  // namespace qirelo
