#pragma once

#include <memory>

#include "speech/recognizer/offline_recognizers.h"
#include "speech/recognizer/recognition_run.h"
#include "speech/recognizer/sherpa/neural_engine.h"

namespace qirelo::sherpa {

// A run on a neural model, on its own thread. The model is loaded by the
// first run that needs it (a run that starts meanwhile waits for that load).
//
// A streaming model takes the audio as it comes and gives partial results
// itself; its end-of-utterance rule splits the text into utterances.
// A non-streaming model is made to stream: a loudness detector cuts the
// audio into utterances; while one grows it is decoded again, at most every
// 250 ms, for the partial text, and once more when it ends for its final
// text.
class NeuralRun : public RecognitionRun {
public:
    static constexpr auto kPartialInterval = std::chrono::milliseconds(250);

    NeuralRun(std::shared_ptr<NeuralModelSlot> slot, std::shared_ptr<QueuedRequest> request,
              RecognitionHandler handler, MainQueue& mainQueue, bool chinese)
        : RecognitionRun(std::move(request), std::move(handler), mainQueue, chinese), slot_(std::move(slot))
    {
    }

private:
    void run() override;
    void runStreaming(LoadedNeuralModel& model);
    void runUtterances(LoadedNeuralModel& model);

    std::shared_ptr<NeuralModelSlot> slot_;
};

// The ONNX engine behind the recognisers: the model in use, kept while its
// files stay the same. Main thread.
class OnnxModelEngine : public NeuralModelEngine {
public:
    explicit OnnxModelEngine(NeuralEngine& engine) : engine_(engine) {}

    // Opens the library in the background the first time; why not once it
    // or the model failed to load.
    std::optional<std::string> whyNotUsable(const NeuralSpeechModel& model) override;
    std::shared_ptr<RecognitionRun> makeRun(const NeuralSpeechModel& model, std::shared_ptr<QueuedRequest> request,
                                            RecognitionHandler handler, MainQueue& mainQueue, bool chinese) override;

private:
    std::shared_ptr<NeuralModelSlot> slotFor(const NeuralSpeechModel& model);

    NeuralEngine& engine_;
    std::shared_ptr<NeuralModelSlot> slot_;
    std::string stamp_;  // of the files slot_ reads
};

}  // namespace qirelo::sherpa
