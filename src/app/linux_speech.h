#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/main_queue.h"
#include "speech/gst/gst_audio_engine.h"
#include "speech/gst/gst_microphone_probe.h"
#include "speech/model_installer.h"
#include "speech/offline_recognizers.h"
#include "speech/pocketsphinx/pocketsphinx_run.h"
#include "speech/sherpa/neural_engine.h"
#include "speech/sherpa/neural_run.h"
#include "speech/speech_bridge.h"

namespace qirelo {

// The offline recognisers with both engines behind them: PocketSphinx and
// the ONNX engine from `engineFolder` (see speechEngineDirectory()). Main
// thread; destroyed before the main queue it reports through.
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
    // What the model installer checks: that the model loads as dictation
    // would load it. Any thread but the main one.
    ModelInstaller::LoadCheck loadCheck()
    {
        return [this](const LocaleModel& model) { return recognizers_.loadProblem(model); };
    }

private:
    PocketSphinxEngine sphinx_;
    sherpa::NeuralEngine neuralEngine_;
    sherpa::OnnxModelEngine onnx_;
    OfflineRecognizers recognizers_;  // last: its runs end before the engines go
};

// The speech bridge on the Linux desktop's parts: GStreamer for the
// microphone and the offline recognisers, reporting through the main queue
// it is given (the app's one queue, so that speech pushes and bridge replies
// reach the page in the order they were posted). Making it starts nothing:
// GStreamer and the recogniser start when the page first uses speech. Main
// thread; destroyed before the main queue.
class LinuxSpeech {
public:
    LinuxSpeech(MainQueue& mainQueue, std::vector<std::filesystem::path> modelFolders,
                std::filesystem::path engineFolder, Log& log);

    LinuxSpeech(const LinuxSpeech&) = delete;
    LinuxSpeech& operator=(const LinuxSpeech&) = delete;

    SpeechBridge& bridge() { return bridge_; }
    OfflineSpeech& offline() { return offline_; }

private:
    GstMicrophoneProbe microphone_;
    GstAudioEngine engine_;
    OfflineSpeech offline_;
    SpeechBridge bridge_;
};

// Where speech models are looked for: $XDG_DATA_HOME/<app id>/speech, then
// the speech folder beside the bundled page.
std::vector<std::filesystem::path> speechModelFolders(const std::string& appId);
// Where the ONNX engine's libraries are: <exe dir>/../lib/qireloai.
std::filesystem::path speechEngineDirectory();

}  // namespace qirelo
