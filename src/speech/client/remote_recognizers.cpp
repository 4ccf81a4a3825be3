#include "speech/client/remote_recognizers.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "base/liveness.h"
#include "speech/models/speech_model.h"

namespace qirelo {
namespace fs = std::filesystem;
using namespace recognizer;
using Clock = std::chrono::steady_clock;

namespace {

// The audio of one run. Until the run has a process, the audio waits here;
// from then on each buffer goes to the process as it comes, and the time
// it went is kept until the decoder says it took it.
class RemoteRequest : public RecognitionRequest {
public:
    void append(const AudioBuffer& buffer) override
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (ended_)
            return;
        if (!process_) {
            waiting_.push_back(buffer);
            return;
        }
        sendLocked(buffer);
    }

    void endAudio() override
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (ended_)
            return;
        ended_ = true;
        if (process_)
            process_->send(encodeFrame(FrameType::EndAudio, withRun(run_)));
    }

    // Main thread: the run has begun in `process`.
    void attach(std::shared_ptr<RecognizerProcess> process, std::uint32_t run)
    {
        std::lock_guard<std::mutex> guard(lock_);
        process_ = std::move(process);
        run_ = run;
        for (const auto& buffer : waiting_)
            sendLocked(buffer);
        waiting_.clear();
        if (ended_)
            process_->send(encodeFrame(FrameType::EndAudio, withRun(run_)));
    }

    // Main thread: the run is over; nothing more goes.
    void detach()
    {
        std::lock_guard<std::mutex> guard(lock_);
        process_.reset();
        ended_ = true;
        sent_.clear();
    }

    void heard()
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!sent_.empty())
            sent_.pop_front();
    }

    std::optional<Clock::time_point> oldestUnheard()
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (sent_.empty())
            return std::nullopt;
        return sent_.front();
    }

private:
    void sendLocked(const AudioBuffer& buffer)
    {
        process_->send(encodeFrame(FrameType::Audio, withRun(run_, audioPayload(buffer))));
        sent_.push_back(Clock::now());
    }

    std::mutex lock_;
    std::shared_ptr<RecognizerProcess> process_;
    std::uint32_t run_ = 0;
    std::vector<AudioBuffer> waiting_;
    std::deque<Clock::time_point> sent_;
    bool ended_ = false;
};

}  // namespace

class RemoteTask : public RecognitionTask {
public:
    RemoteTask(std::weak_ptr<RemoteRecognizers::Hub> hub, std::shared_ptr<RemoteRequest> request,
               RecognitionHandler handler)
        : hub(std::move(hub)), request(std::move(request)), handler(std::move(handler))
    {
    }

    void cancel() override;

    const std::weak_ptr<RemoteRecognizers::Hub> hub;
    const std::shared_ptr<RemoteRequest> request;
    const RecognitionHandler handler;
    std::uint32_t run = 0;  // 0 until it went to a process
    std::string stamp;      // of the model it runs on
    std::string text;       // the last text reported
    bool heardAny = false;   // the decoder has taken audio: the model loaded
    bool done = false;       // it reports nothing more
    bool cancelled = false;  // by its owner
};

class RemoteRecognizers::Hub : public std::enable_shared_from_this<Hub> {
public:
    Hub(std::vector<fs::path> searchFolders, RecognizerLauncher launcher, MainQueue& mainQueue, Log& log,
        RecognizerLimits limits)
        : searchFolders_(std::move(searchFolders))
        , launcher_(std::move(launcher))
        , mainQueue_(mainQueue)
        , log_(log)
        , limits_(limits)
    {
    }

    void shutDown()
    {
        for (auto& [run, task] : active_)
            task->done = true;
        active_.clear();
        process_.reset();
    }

    bool processRunning() const { return process_ != nullptr; }

    std::optional<SpeechProblem> whyUnavailable(const std::string& locale)
    {
        std::string damaged;
        const auto model = findLocaleModel(searchFolders_, locale, &damaged);
        if (!model)
            return noModelProblem(std::move(damaged));
        if (auto refusal = refusalOf(filesStamp(*model)))
            return SpeechProblem{SpeechProblem::Kind::ModelFailed, *refusal};
        return std::nullopt;
    }

    std::shared_ptr<RecognitionTask> start(const std::string& locale, std::shared_ptr<RecognitionRequest> request,
                                           RecognitionHandler handler)
    {
        auto remote = std::dynamic_pointer_cast<RemoteRequest>(request);
        if (!remote)
            remote = std::make_shared<RemoteRequest>();
        auto task = std::make_shared<RemoteTask>(weak_from_this(), remote, std::move(handler));
        const auto model = findLocaleModel(searchFolders_, locale);
        if (!model) {
            failSoon(task, kNoModelMessage);
            return task;
        }
        task->stamp = filesStamp(*model);
        if (auto refusal = refusalOf(task->stamp)) {
            failSoon(task, *refusal);
            return task;
        }
        std::string error;
        if (!ensureProcess(error)) {
            failSoon(task, notStartedMessage(error));
            return task;
        }
        ++idleGeneration_;
        task->run = ++lastRun_;
        active_[task->run] = task;
        process_->send(encodeFrame(FrameType::Start, withRun(task->run, folderOf(*model).string())));
        remote->attach(process_, task->run);
        armWatchdog();
        return task;
    }

    void cancel(RemoteTask& task)
    {
        if (task.done)
            return;
        if (task.run && process_)
            process_->send(encodeFrame(FrameType::Cancel, withRun(task.run)));
        finish(task);
    }

private:
    std::optional<std::string> refusalOf(const std::string& stamp) const
    {
        if (crashed_ && crashed_->first == stamp)
            return crashed_->second;
        if (const auto it = unusable_.find(stamp); it != unusable_.end())
            return it->second;
        return std::nullopt;
    }

    void failSoon(const std::shared_ptr<RemoteTask>& task, std::string error)
    {
        task->done = true;
        mainQueue_.post([task, error = std::move(error)] {
            if (!task->cancelled)
                task->handler(std::nullopt, error);
        });
    }

    bool ensureProcess(std::string& error)
    {
        if (process_ && !closing_)
            return true;
        // One let go for being idle may still be on its way out: it goes
        // its way, and what it still says is no longer heard.
        if (process_)
            mainQueue_.post([old = std::move(process_)] {});
        const unsigned generation = ++processGeneration_;
        RecognizerEvents events;
        events.frame = [this, generation](Frame frame) {
            if (generation == processGeneration_)
                onFrame(std::move(frame));
        };
        events.broken = [this, generation] {
            if (generation == processGeneration_)
                fault(kUnreadableFrames);
        };
        events.ended = [this, generation](ProcessEnd end) {
            if (generation == processGeneration_)
                onEnded(end);
        };
        process_ = launcher_(std::move(events), error);
        helloSeen_ = false;
        closing_ = false;
        failure_.reset();
        return process_ != nullptr;
    }

    // Ends the process for what it did; the runs end when it has.
    void fault(const std::string& cause)
    {
        if (!failure_)
            failure_ = cause;
        if (process_)
            process_->kill();
    }

    std::shared_ptr<RemoteTask> activeTask(std::string_view payload, std::string_view& body)
    {
        const auto part = splitRun(payload);
        if (!part) {
            fault(kUnreadableFrames);
            return nullptr;
        }
        body = part->body;
        const auto it = active_.find(part->run);
        return it == active_.end() ? nullptr : it->second;
    }

    void onFrame(Frame frame)
    {
        if (!helloSeen_) {
            if (frame.type != FrameType::Hello || helloVersion(frame.payload) != kProtocolVersion)
                fault(kOtherVersion);
            else
                helloSeen_ = true;
            return;
        }
        std::string_view body;
        switch (frame.type) {
        case FrameType::Result: {
            auto task = activeTask(frame.payload, body);
            auto result = parseResult(body);
            if (!result) {
                fault(kUnreadableFrames);
                return;
            }
            if (!task)
                return;
            task->text = result->text;
            if (result->isFinal)
                finish(*task);
            task->handler(std::move(result), std::nullopt);
            return;
        }
        case FrameType::Failed: {
            auto task = activeTask(frame.payload, body);
            auto text = parseText(body);
            if (!text) {
                fault(kUnreadableFrames);
                return;
            }
            if (!task)
                return;
            // Before its decoder took any audio, a run fails for its model.
            if (!task->heardAny)
                unusable_[task->stamp] = *text;
            finish(*task);
            task->handler(std::nullopt, std::move(*text));
            return;
        }
        case FrameType::Heard:
            if (auto task = activeTask(frame.payload, body)) {
                task->heardAny = true;
                task->request->heard();
            }
            return;
        default:
            fault(kUnreadableFrames);
            return;
        }
    }

    void onEnded(ProcessEnd end)
    {
        // Released later: this runs inside the process object's own call.
        mainQueue_.post([old = std::move(process_)] {});
        const bool letGo = closing_ && active_.empty();
        const std::string cause = failure_.value_or(end.unexpected());
        failure_.reset();
        if (letGo)
            return;
        log_.warn(cause);
        auto ended = std::move(active_);
        active_.clear();
        for (auto& [run, task] : ended) {
            crashed_ = {task->stamp, cause};
            finish(*task);
            task->handler(RecognitionResult{task->text, true}, std::nullopt);
        }
    }

    void finish(RemoteTask& task)
    {
        task.done = true;
        task.request->detach();
        active_.erase(task.run);
        if (active_.empty())
            scheduleIdleExit();
    }

    void scheduleIdleExit()
    {
        const unsigned generation = ++idleGeneration_;
        mainQueue_.postAfter(limits_.idleExit, [this, alive = liveness_.token(), generation] {
            if (!alive.alive() || generation != idleGeneration_ || !active_.empty() || !process_)
                return;
            closing_ = true;
            process_->closeInput();
        });
    }

    void armWatchdog()
    {
        if (watchdogArmed_)
            return;
        watchdogArmed_ = true;
        const auto every = std::min<std::chrono::milliseconds>(std::chrono::seconds(1), limits_.stall / 2);
        mainQueue_.postAfter(every, [this, alive = liveness_.token()] {
            if (!alive.alive())
                return;
            watchdogArmed_ = false;
            if (active_.empty() || !process_)
                return;
            const auto now = Clock::now();
            for (const auto& [run, task] : active_) {
                const auto oldest = task->request->oldestUnheard();
                const auto limit = task->heardAny ? limits_.stall : limits_.load;
                if (oldest && now - *oldest > limit) {
                    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
                    fault("识别进程 " + std::to_string(seconds) + " 秒没有回应");
                    return;
                }
            }
            armWatchdog();
        });
    }

    const std::vector<fs::path> searchFolders_;
    const RecognizerLauncher launcher_;
    MainQueue& mainQueue_;
    Log& log_;
    const RecognizerLimits limits_;
    std::shared_ptr<RecognizerProcess> process_;
    unsigned processGeneration_ = 0;  // counts the processes started
    bool helloSeen_ = false;
    bool closing_ = false;                // its input was closed for being idle
    std::optional<std::string> failure_;  // why it was killed
    std::map<std::uint32_t, std::shared_ptr<RemoteTask>> active_;
    std::uint32_t lastRun_ = 0;
    unsigned idleGeneration_ = 0;
    bool watchdogArmed_ = false;
    // The model in use (its stamp) when the process failed, and why.
    std::optional<std::pair<std::string, std::string>> crashed_;
    std::map<std::string, std::string> unusable_;  // stamp → why it does not load
    Liveness liveness_;
};

void RemoteTask::cancel()
{
    cancelled = true;
    if (auto owner = hub.lock())
        owner->cancel(*this);
    else
        done = true;
}

namespace {

class LocaleRecognizer : public SpeechRecognizer {
public:
    LocaleRecognizer(std::shared_ptr<RemoteRecognizers::Hub> hub, std::string locale)
        : hub_(std::move(hub)), locale_(std::move(locale))
    {
    }

    std::optional<SpeechProblem> whyUnavailable() override { return hub_->whyUnavailable(locale_); }
    std::shared_ptr<RecognitionRequest> makeRequest() override { return std::make_shared<RemoteRequest>(); }
    std::shared_ptr<RecognitionTask> startTask(std::shared_ptr<RecognitionRequest> request,
                                               RecognitionHandler handler) override
    {
        return hub_->start(locale_, std::move(request), std::move(handler));
    }

private:
    std::shared_ptr<RemoteRecognizers::Hub> hub_;
    std::string locale_;
};

}  // namespace

RemoteRecognizers::RemoteRecognizers(std::vector<fs::path> searchFolders, RecognizerLauncher launcher,
                                     MainQueue& mainQueue, Log& log, RecognizerLimits limits)
    : hub_(std::make_shared<Hub>(std::move(searchFolders), std::move(launcher), mainQueue, log, limits))
{
}

RemoteRecognizers::~RemoteRecognizers()
{
    hub_->shutDown();
}

std::shared_ptr<SpeechRecognizer> RemoteRecognizers::forLocale(const std::string& locale)
{
    if (!isLocaleName(locale))
        return nullptr;
    return std::make_shared<LocaleRecognizer>(hub_, locale);
}

bool RemoteRecognizers::processRunning() const
{
    return hub_->processRunning();
}

}  // namespace qirelo
