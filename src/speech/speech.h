#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qirelo {

// The language dictation recognises.
inline constexpr const char* kDictationLocale = "zh-CN";

// The rate of all audio from the microphone to the recognisers.
inline constexpr int kAudioSampleRate = 16000;

// Captured audio: kAudioSampleRate, mono, signed 16-bit samples.
struct AudioBuffer {
    std::vector<std::int16_t> samples;
};

// Audio that a recognition task works on, handed in while the user speaks.
// append() is called on the audio thread, endAudio() on the main thread.
class RecognitionRequest {
public:
    virtual ~RecognitionRequest() = default;
    virtual void append(const AudioBuffer& buffer) = 0;
    // No more audio follows.
    virtual void endAudio() = 0;
};

struct RecognitionResult {
    std::string text;  // the whole text recognised so far
    bool isFinal = false;
};

class RecognitionTask {
public:
    virtual ~RecognitionTask() = default;
    // Stops recognition; the task reports nothing more.
    virtual void cancel() = 0;
};

// Called on the main thread for each report of a task: a result, an error,
// or both.
using RecognitionHandler =
    std::function<void(std::optional<RecognitionResult> result, std::optional<std::string> error)>;

// Why dictation cannot run now, as the part that found out tells it.
struct SpeechProblem {
    enum class Kind {
        NoModel,            // no model for the language in any model folder
        ModelFailed,        // a model is there but cannot be used; cause says why
        NoMicrophone,       // the sound server lists no audio source
        MicrophoneRefused,  // GStreamer or the sound server would not answer; cause is their words
    };
    Kind kind = Kind::NoModel;
    std::string cause = {};

    bool operator==(const SpeechProblem&) const = default;
};

// What a run started with no model for its locale fails with.
inline constexpr char kNoModelMessage[] = "没有可用的语音模型";

// Why there is no model for a locale: none at all, or a folder that makes
// none, `damaged` saying why (see findLocaleModel).
inline SpeechProblem noModelProblem(std::string damaged)
{
    if (damaged.empty())
        return SpeechProblem{SpeechProblem::Kind::NoModel};
    return SpeechProblem{SpeechProblem::Kind::ModelFailed, std::move(damaged)};
}

// A recogniser for one language, ready to be used or not.
class SpeechRecognizer {
public:
    virtual ~SpeechRecognizer() = default;
    // Why recognition cannot be used right now (a NoModel or ModelFailed
    // problem), none when it can; looked at afresh each time (a model
    // installed or removed meanwhile counts). Not a pure query: it may
    // start what using the recogniser needs, off the calling thread.
    virtual std::optional<SpeechProblem> whyUnavailable() = 0;
    // A request that reports partial results.
    virtual std::shared_ptr<RecognitionRequest> makeRequest() = 0;
    virtual std::shared_ptr<RecognitionTask> startTask(std::shared_ptr<RecognitionRequest> request,
                                                       RecognitionHandler handler) = 0;
};

// The default microphone, delivering audio to a tap on its own thread.
class AudioEngine {
public:
    using Tap = std::function<void(const AudioBuffer&)>;
    // None on success, else the error's description.
    using StartHandler = std::function<void(std::optional<std::string> error)>;

    virtual ~AudioEngine() = default;
    // From a start until the next stop, whether or not the start has
    // finished.
    virtual bool isRunning() const = 0;
    virtual void stop() = 0;
    // At most one tap; installing replaces it. Removing when none is harmless.
    virtual void installTap(Tap tap) = 0;
    virtual void removeTap() = 0;
    // Starts the input; the sound server may be slow, so the handler runs
    // later (or at once), on the main thread, with how the start went, even
    // when a stop has come since.
    virtual void start(StartHandler handler) = 0;
    // Called on the main thread when the running input fails.
    virtual void setFailureHandler(std::function<void(const std::string& error)> handler) = 0;
};

class SpeechRecognizers {
public:
    virtual ~SpeechRecognizers() = default;
    // The recogniser for a locale such as "zh-CN"; none for a locale it
    // cannot serve. A recogniser may become available later (a model
    // installed while the app runs).
    virtual std::shared_ptr<SpeechRecognizer> forLocale(const std::string& locale) = 0;
};

// Whether the app may use a microphone. Offline recognition needs no grant
// and the desktop keeps no decision to read: what counts is whether the
// sound server has an audio source for the app, asked afresh each time.
class SpeechPermissions {
public:
    virtual ~SpeechPermissions() = default;
    // The handler runs once, on any thread, possibly before this returns:
    // none when there is a microphone, else a NoMicrophone or
    // MicrophoneRefused problem.
    virtual void requestMicrophoneAccess(std::function<void(std::optional<SpeechProblem>)> handler) = 0;
};

}  // namespace qirelo
