#pragma once

#include <filesystem>
#include <vector>

#include "base/log.h"
#include "base/main_queue.h"
#include "speech/recognizer/offline_recognizers.h"
#include "speech/recognizer/pocketsphinx/pocketsphinx_run.h"
#include "speech/recognizer/sherpa/neural_engine.h"
#include "speech/recognizer/sherpa/neural_run.h"

namespace qirelo {

// The offline recognisers with both engines behind them: PocketSphinx and
// the ONNX engine from `engineFolder`. They load models into the process
// that makes them: the recogniser process's, and tests'. Main thread (of
// that process); destroyed before the main queue it reports through.
class OfflineSpeech {
public:
    OfflineSpeech(std::vector<std::filesystem::path> modelFolders, std::filesystem::path engineFolder,
                  MainQueue& mainQueue, Log& log)
        : neuralEngine_(std::move(engineFolder), log)
        , onnx_(neuralEngine_)
        , recognizers_(std::move(modelFolders), sphinx_, onnx_, mainQueue)
    {
    }

    OfflineRecognizers& recognizers() { return recognizers_; }
    sherpa::NeuralEngine& neuralEngine() { return neuralEngine_; }

private:
    PocketSphinxEngine sphinx_;
    sherpa::NeuralEngine neuralEngine_;
    sherpa::OnnxModelEngine onnx_;
    OfflineRecognizers recognizers_;  // last: its runs end before the engines go
};

}  // namespace qirelo
