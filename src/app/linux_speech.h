#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "speech/gst/gst_audio_engine.h"
#include "speech/gst/gst_microphone_probe.h"
#include "speech/offline_recognizers.h"
#include "base/main_queue.h"
#include "speech/speech_bridge.h"

namespace qirelo {

// The speech bridge on the Linux desktop's parts: GStreamer for the
// microphone and the offline recognisers, reporting through the main queue
// it is given (the app's one queue, so that speech pushes and bridge replies
// reach the page in the order they were posted). Making it starts nothing:
// GStreamer and the recogniser start when the page first uses speech.
class LinuxSpeech {
public:
    // `engineFolder` holds the ONNX engine's libraries (see
    // speechEngineDirectory()).
    LinuxSpeech(MainQueue& mainQueue, std::vector<std::filesystem::path> modelFolders,
                std::filesystem::path engineFolder, Log& log);

    LinuxSpeech(const LinuxSpeech&) = delete;
    LinuxSpeech& operator=(const LinuxSpeech&) = delete;

    SpeechBridge& bridge() { return bridge_; }
    sherpa::NeuralEngine& neuralEngine() { return recognizers_.engine(); }

private:
    GstSpeechPermissions permissions_;
    GstAudioEngine engine_;
    OfflineRecognizers recognizers_;
    SpeechBridge bridge_;
};

// Where speech models are looked for: $XDG_DATA_HOME/<app id>/speech, then
// the speech folder beside the bundled page.
std::vector<std::filesystem::path> speechModelFolders(const std::string& appId);
// Where the ONNX engine's libraries are: <exe dir>/../lib/qireloai.
std::filesystem::path speechEngineDirectory();

}  // namespace qirelo
