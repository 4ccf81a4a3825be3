#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/liveness.h"
#include "base/main_queue.h"
#include "base/shared_slot.h"
#include "speech/speech.h"
#include "bridge/page_calls.h"

namespace qirelo {

// Turns the user's speech into text for the page: Mandarin ("zh-CN") from
// the default microphone, pushed into the page's __VXN_SPEECH_PARTIAL and
// __VXN_SPEECH_FINAL while the user speaks. The app makes one at start with
// its main queue and hands it to the web host.
//
// Everything here runs on the main thread except the audio tap, which runs
// on the audio thread and only appends to the current request.
class SpeechBridge {
public:
    using PermissionCompletion = std::function<void(bool ok, const std::string& message)>;
    using StartCompletion = std::function<void(bool ok, const std::string& message)>;
    using StopCompletion = std::function<void(const std::string& text)>;

    static constexpr std::chrono::milliseconds kStopDelay{350};

    SpeechBridge(SpeechRecognizers& recognizers, SpeechPermissions& permissions, AudioEngine& engine,
                 MainQueue& mainQueue);
    ~SpeechBridge();

    SpeechBridge(const SpeechBridge&) = delete;
    SpeechBridge& operator=(const SpeechBridge&) = delete;

    // A recogniser exists for kDictationLocale and can be used now.
    bool available() const { return !whyUnavailable(); }

    // Looks for a microphone. The completion runs once, on the main thread,
    // always later than this call returns: ok, or not with
    // speechProblemMessage() of why not.
    void ensurePermission(PermissionCompletion completion);

    // Starts a run; the completion runs on the main thread once the
    // microphone has started or failed to (at once when it cannot start:
    // no usable model, with speechProblemMessage() of why).
    // A stop or another start before then ends this run: the completion
    // still tells how the microphone's start went.
    void start(StartCompletion completion);
    // Called after a start's completion when the start found no model at
    // all (not one that cannot be used): where the app offers to get one.
    void setNoModelHandler(std::function<void()> handler) { onNoModel_ = std::move(handler); }
    // Ends whatever runs; the completion gets the text 0.35 s later. The
    // run decodes what audio it still holds meanwhile (the last word): what
    // it reports by then counts for the answer but goes to no page.
    void stop(StopCompletion completion);

    // The latest text of the current or the last run.
    const std::string& lastText() const { return lastText_; }
    bool listening() const { return task_ != nullptr; }

    // Where recognised text goes; the bridge never keeps the view alive.
    std::weak_ptr<PageCalls> webView;

private:
    std::optional<SpeechProblem> whyUnavailable() const;
    void beginRecognition();
    void handleReport(const RecognitionTask* from, std::optional<RecognitionResult> result,
                      std::optional<std::string> error);
    void push(const std::string& kind, const std::string& text);
    void finish();
    void stopListening();
    void endTask();

    std::shared_ptr<SpeechRecognizer> recognizer_;
    SpeechPermissions& permissions_;
    AudioEngine& engine_;
    MainQueue& mainQueue_;
    // The one value the audio thread reads: swapped whole, never half-seen.
    SharedSlot<RecognitionRequest> request_;
    std::shared_ptr<RecognitionTask> task_;
    std::string lastText_;
    // A run the page stopped, until its answer goes: its audio has ended and
    // it decodes the rest.
    struct Stopping {
        std::shared_ptr<RecognitionTask> task;
        std::string text;
        unsigned run = 0;  // runs_ when it was stopped
    };
    std::vector<std::shared_ptr<Stopping>> stopping_;
    // Counts starts and stops: a microphone start that answers after a later
    // start or stop belongs to a run that is over.
    unsigned runs_ = 0;
    std::function<void()> onNoModel_;
    // Work posted for later does nothing once this has gone.
    Liveness liveness_;
};

// What the page is told when dictation cannot run: what is wrong, its cause
// where one is known, and what the user can do about it.
std::string speechProblemMessage(const SpeechProblem& problem);

// The script that hands recognised text to the page: __VXN_SPEECH_PARTIAL
// for "partial", __VXN_SPEECH_FINAL for every other kind. Text that is not
// valid UTF-8 (a model's words) goes with U+FFFD in place of each bad
// sequence, as replies do.
std::string speechPushScript(const std::string& kind, const std::string& text);

}  // namespace qirelo
