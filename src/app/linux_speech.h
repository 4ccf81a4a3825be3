#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/main_queue.h"
#include "base/thread_worker_pool.h"
#include "speech/gst/gst_audio_engine.h"
#include "speech/gst/gst_microphone_probe.h"
#include "speech/models/model_installer.h"
#include "speech/client/recognizer_sandbox.h"
#include "speech/client/remote_recognizers.h"
#include "speech/page/speech_bridge.h"

namespace qirelo {

// The speech bridge on the Linux desktop's parts: GStreamer for the
// microphone, and the recognisers in the recogniser process
// (`recognizerProgram`), reporting through the main queue it is given (the
// app's one queue, so that speech pushes and bridge replies reach the page
// in the order they were posted). Making it starts nothing: GStreamer
// starts when the page first uses speech, the recogniser process with the
// first run. Main thread; destroyed before the main queue.
class LinuxSpeech {
public:
    LinuxSpeech(MainQueue& mainQueue, std::vector<std::filesystem::path> modelFolders,
                std::filesystem::path recognizerProgram, Log& log);

    LinuxSpeech(const LinuxSpeech&) = delete;
    LinuxSpeech& operator=(const LinuxSpeech&) = delete;

    SpeechBridge& bridge() { return bridge_; }
    // Once the system has said whether bubblewrap can build a sandbox here
    // (`refusal`: why not), the recogniser processes started from then on
    // run in one, with the model folders read-only; without one they run as
    // before, and the log says so once.
    void confineRecognizers(const std::optional<std::string>& refusal);
    // What the model installer checks, in a recogniser process of its own:
    // that the model loads and decodes a second of sound as dictation
    // would. Any thread but the main one, while this object lives.
    ModelInstaller::LoadCheck loadCheck() const;

private:
    Log& log_;
    const std::filesystem::path program_;
    const std::vector<std::filesystem::path> modelFolders_;
    RecognizerConfinement confinement_;  // read by the launches, on the main thread and the installer's
    GstMicrophoneProbe microphone_;
    GstAudioEngine engine_;
    ThreadWorkerPool modelReader_;  // finds the models; goes after the recognisers, before the queue
    RemoteRecognizers recognizers_;
    SpeechBridge bridge_;
};

// How long the installer's check may take: loading the largest published
// model on a slow machine, and a second of sound.
inline constexpr std::chrono::seconds kModelCheckLimit{300};

// Where speech models are looked for: $XDG_DATA_HOME/<app id>/speech, then
// the speech folder beside the bundled page.
std::vector<std::filesystem::path> speechModelFolders(const std::string& appId);
// The app's private library folder, <exe dir>/../lib/qireloai: the ONNX
// engine's libraries and the recogniser program.
std::filesystem::path speechEngineDirectory();
std::filesystem::path recognizerProgram();

}  // namespace qirelo
