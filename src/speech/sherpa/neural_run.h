#pragma once

#include <memory>

#include "speech/recognition_run.h"
#include "speech/sherpa/neural_engine.h"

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

}  // namespace qirelo::sherpa
