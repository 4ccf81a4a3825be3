#include "speech/speech_bridge.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/json_text.h"

namespace qirelo {

std::string speechPushScript(const std::string& kind, const std::string& text)
{
    const std::string function = kind == "partial" ? "__VXN_SPEECH_PARTIAL" : "__VXN_SPEECH_FINAL";
    std::string script = "window." + function + " && window." + function + "((";
    script += jsonText(nlohmann::json{{"text", text}});
    script += ").text);";
    return script;
}

SpeechBridge::SpeechBridge(SpeechRecognizers& recognizers, SpeechPermissions& permissions, AudioEngine& engine,
                           MainQueue& mainQueue)
    : recognizer_(recognizers.forLocale(kDictationLocale))
    , permissions_(permissions)
    , engine_(engine)
    , mainQueue_(mainQueue)
{
    auto alive = liveness_.token();
    engine_.setFailureHandler([this, alive](const std::string& error) {
        // The input failed mid-run: the run ends as on a recognition error.
        if (alive.alive() && task_)
            handleReport(task_.get(), std::nullopt, error);
    });
}

SpeechBridge::~SpeechBridge()
{
    engine_.setFailureHandler(nullptr);
    engine_.removeTap();
    if (task_)
        task_->cancel();
}

bool SpeechBridge::available() const
{
    return recognizer_ && recognizer_->checkAvailability();
}

void SpeechBridge::ensurePermission(PermissionCompletion completion)
{
    auto& queue = mainQueue_;
    auto alive = liveness_.token();
    permissions_.requestSpeechAuthorization(
        [this, alive, &queue, completion = std::move(completion)](SpeechAuthorization status) mutable {
            // Any thread: hand the answer to the main thread and do nothing else.
            queue.post([this, alive, status, completion = std::move(completion)]() mutable {
                if (alive.alive())
                    checkMicrophone(status, std::move(completion));
            });
        });
}

void SpeechBridge::checkMicrophone(SpeechAuthorization speech, PermissionCompletion completion)
{
    if (speech != SpeechAuthorization::Authorized) {
        completion(false, kSpeechNotAuthorized);
        return;
    }
    switch (permissions_.microphoneStatus()) {
    case MicrophoneAuthorization::Authorized:
        completion(true, "");
        return;
    case MicrophoneAuthorization::NotDetermined: {
        auto& queue = mainQueue_;
        permissions_.requestMicrophoneAccess([&queue, completion = std::move(completion)](bool granted) mutable {
            queue.post([granted, completion = std::move(completion)] {
                completion(granted, granted ? "" : kMicrophoneNotAuthorized);
            });
        });
        return;
    }
    default:
        completion(false, kMicrophoneNotAuthorized);
    }
}

void SpeechBridge::start(StartCompletion completion)
{
    if (!available()) {
        completion(false, kRecognizerUnavailable);
        return;
    }
    if (engine_.isRunning())
        engine_.stop();
    engine_.removeTap();
    // An earlier run's task goes first, so that its late reports never
    // touch this run.
    if (task_) {
        task_->cancel();
        task_.reset();
    }
    request_.store(recognizer_->makeRequest());
    lastText_.clear();

    // The tap only takes the current request and appends the buffer.
    engine_.installTap([this](const AudioBuffer& buffer) {
        if (auto request = request_.load())
            request->append(buffer);
    });
    const unsigned run = ++runs_;
    auto alive = liveness_.token();
    engine_.start([this, alive, run, completion = std::move(completion)](std::optional<std::string> error) {
        if (!alive.alive())
            return;
        if (error) {
            completion(false, "麦克风启动失败：" + *error);
            return;
        }
        // Stopped, or started again, while the microphone was starting: that
        // run is over, though its start went well.
        if (run == runs_)
            beginRecognition();
        completion(true, "");
    });
}

void SpeechBridge::beginRecognition()
{
    auto alive = liveness_.token();
    auto holder = std::make_shared<const RecognitionTask*>(nullptr);
    task_ = recognizer_->startTask(request_.load(), [this, alive, holder](std::optional<RecognitionResult> result,
                                                                        std::optional<std::string> error) {
        if (alive.alive())
            handleReport(*holder, std::move(result), std::move(error));
    });
    *holder = task_.get();
}

void SpeechBridge::handleReport(const RecognitionTask* from, std::optional<RecognitionResult> result,
                                std::optional<std::string> error)
{
    // Reports of a task that is no longer the run's (cancelled, replaced or
    // finished) are not this run's: a run ends once.
    if (!from || from != task_.get())
        return;
    if (result) {
        lastText_ = result->text;
        push("partial", lastText_);
        if (result->isFinal) {
            finish();
            return;
        }
    }
    if (error)
        finish();
}

void SpeechBridge::push(const std::string& kind, const std::string& text)
{
    auto alive = liveness_.token();
    mainQueue_.post([this, alive, script = speechPushScript(kind, text)] {
        if (!alive.alive())
            return;
        if (auto view = webView.lock())
            view->evaluateJavaScript(script, nullptr);
    });
}

void SpeechBridge::finish()
{
    stopListening();
    push("final", lastText_);
    endTask();
}

void SpeechBridge::stopListening()
{
    if (engine_.isRunning())
        engine_.stop();
    engine_.removeTap();
}

void SpeechBridge::endTask()
{
    if (task_) {
        task_->cancel();
        task_.reset();
    }
    request_.store(nullptr);
}

void SpeechBridge::stop(StopCompletion completion)
{
    ++runs_;
    if (auto request = request_.load())
        request->endAudio();
    stopListening();
    endTask();
    // With its task gone the run's text can no longer change: it is what the
    // answer carries, even when a new run has started (and cleared the
    // text) by the time the answer goes.
    auto alive = liveness_.token();
    mainQueue_.postAfter(kStopDelay, [alive, text = lastText_, completion = std::move(completion)] {
        completion(!alive.alive() ? std::string() : text);
    });
}

}  // namespace qirelo
