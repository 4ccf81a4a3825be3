#include "speech/page/speech_bridge.h"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "speech/models/published_models.h"
#include "speech/models/speech_model_setup.h"

namespace qirelo {

std::string speechPushScript(const std::string& kind, const std::string& text)
{
    const std::string function = kind == "partial" ? "__VXN_SPEECH_PARTIAL" : "__VXN_SPEECH_FINAL";
    std::string script = "window." + function + " && window." + function + "((";
    script += jsonText(nlohmann::json{{"text", text}});
    script += ").text);";
    return script;
}

std::string speechProblemMessage(const SpeechProblem& problem)
{
    // Where the user installs a model, as the menu names it.
    std::string installItem = "菜单 QireloAI → ";
    installItem += kInstallSpeechModelTitle;
    std::string message;
    switch (problem.kind) {
    case SpeechProblem::Kind::NoModel:
        message = "没有安装语音模型：请从 sherpa-onnx 的模型发布页（";
        message += kSpeechModelDownloadPage;
        message += "）下载一个普通话模型压缩包，再从";
        message += installItem;
        message += " 安装";
        return message;
    case SpeechProblem::Kind::ModelFailed:
        message = "语音模型无法使用";
        if (!problem.cause.empty()) {
            message += "：";
            message += problem.cause;
        }
        message += "。可从";
        message += installItem;
        message += " 换一个模型";
        return message;
    case SpeechProblem::Kind::NoMicrophone:
        return "没有找到麦克风：请接上麦克风，并确认声音服务（PipeWire 或 PulseAudio）在运行、输入设备没有关闭";
    case SpeechProblem::Kind::MicrophoneRefused:
        message = "无法使用麦克风：";
        message += problem.cause.empty() ? "声音服务没有应答" : problem.cause;
        return message;
    }
    return "语音输入无法使用";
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
    for (const auto& stopped : stopping_)
        stopped->task->cancel();
}

std::optional<SpeechProblem> SpeechBridge::whyUnavailable() const
{
    if (!recognizer_)
        return SpeechProblem{SpeechProblem::Kind::NoModel};
    return recognizer_->whyUnavailable();
}

void SpeechBridge::ensurePermission(PermissionCompletion completion)
{
    auto& queue = mainQueue_;
    auto alive = liveness_.token();
    permissions_.requestMicrophoneAccess(
        [alive, &queue, completion = std::move(completion)](std::optional<SpeechProblem> problem) mutable {
            // Any thread: hand the answer to the main thread and do nothing else.
            queue.post([alive, problem = std::move(problem), completion = std::move(completion)] {
                if (alive.alive())
                    completion(!problem, problem ? speechProblemMessage(*problem) : std::string());
            });
        });
}

void SpeechBridge::start(StartCompletion completion)
{
    if (auto problem = whyUnavailable()) {
        completion(false, speechProblemMessage(*problem));
        if (problem->kind == SpeechProblem::Kind::NoModel && onNoModel_)
            onNoModel_();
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
    if (!from)
        return;
    // A stopped run's last words: for the stop's answer only, and for the
    // last text while no run has started since.
    for (const auto& stopped : stopping_) {
        if (stopped->task.get() != from)
            continue;
        if (result) {
            stopped->text = result->text;
            if (stopped->run == runs_)
                lastText_ = result->text;
        }
        return;
    }
    // Reports of a task that is no longer the run's (cancelled, replaced or
    // finished) are not this run's: a run ends once.
    if (from != task_.get())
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
    // The task decodes the audio it still holds until the answer goes; its
    // text then is what the answer carries, even when a new run has started
    // (and cleared the last text) meanwhile.
    auto stopped = std::make_shared<Stopping>(Stopping{std::move(task_), lastText_, runs_});
    task_.reset();
    request_.store(nullptr);
    if (stopped->task)
        stopping_.push_back(stopped);
    auto alive = liveness_.token();
    mainQueue_.postAfter(kStopDelay, [this, alive, stopped, completion = std::move(completion)] {
        if (!alive.alive()) {
            completion(std::string());
            return;
        }
        if (stopped->task) {
            stopped->task->cancel();
            std::erase(stopping_, stopped);
        }
        completion(stopped->text);
    });
}

}  // namespace qirelo
