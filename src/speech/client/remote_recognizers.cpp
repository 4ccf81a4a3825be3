/*
 * Runs speech recognition in a separate process and turns the frames it sends back into handler
 * calls. A recogniser passes its locale to Runs, which makes a task, waits for the model lookup,
 * sends the Start frame and then hands the process to the task's request. Returning frames are
 * matched to tasks by run number; a final result, a failure or the end of the process finishes the
 * task before its handler is called. The runs share one process, which is let go after an idle
 * time. Tasks and delayed callbacks hold weak pointers or liveness tokens, since they can outlast
 * Runs.
 */
#include "speech/client/remote_recognizers.h"

#include <map>
#include <optional>

#include "base/liveness.h"
#include "speech/client/model_lookup.h"
#include "speech/client/model_refusals.h"
#include "speech/client/recognizer_connection.h"
#include "speech/client/remote_request.h"
#include "speech/client/stall_watchdog.h"
#include "speech/models/speech_model.h"

namespace qirelo {
namespace fs = std::filesystem;
using namespace recognizer;

// The caller's handle on one run. Its link to Runs is weak, so a task that is kept after use does
// not keep Runs alive.
class RemoteTask : public RecognitionTask {
public:
    RemoteTask(std::weak_ptr<RemoteRecognizers::Runs> runs, std::shared_ptr<RemoteRequest> request,
               RecognitionHandler handler)
        : runs(std::move(runs)), request(std::move(request)), handler(std::move(handler))
    {
    }

    void cancel() override;

    const std::weak_ptr<RemoteRecognizers::Runs> runs;
    const std::shared_ptr<RemoteRequest> request;
    const RecognitionHandler handler;
    std::uint32_t run = 0;  // 0 until it went to a process
    std::string stamp;      // of the model it runs on
    std::string text;       // the last text reported
    bool heardAny = false;   // the decoder has taken audio: the model loaded
    std::optional<std::chrono::steady_clock::time_point> busyUntil;  // a long decode it announced
    bool done = false;       // it reports nothing more
    bool cancelled = false;  // by its owner
};

// The runs in the recogniser process: each is numbered, started on the
// model found for its locale unless that model is refused, fed its audio,
// and ended by its final result, its failure, a cancel, or the end of the
// process. The process's life, the refusals and the watchdog are parts of
// their own; this ties them to the runs. Main thread.
class RemoteRecognizers::Runs : public std::enable_shared_from_this<Runs> {
public:
    // The callbacks given to the connection and the watchdog capture a plain `this`, as both are
    // members and Runs owns them.
    Runs(std::vector<fs::path> searchFolders, RecognizerLauncher launcher, MainQueue& mainQueue, WorkerPool& workers,
         Log& log, RecognizerLimits limits)
        : models_(std::move(searchFolders), workers, mainQueue)
        , mainQueue_(mainQueue)
        , log_(log)
        , limits_(limits)
        , connection_(std::move(launcher), mainQueue,
                      {[this](Frame frame) { onFrame(std::move(frame)); },
                       [this](const std::string& cause, bool asked, bool spoke) { onEnded(cause, asked, spoke); }})
        , watchdog_(mainQueue, limits, [this] { return watched(); },
                    [this](const std::string& cause) { connection_.fault(cause); })
    {
    }

    // Ends the runs without calling their handlers. The flag stops a begin() that still waits for
    // its model lookup, and `done` turns a later cancel() into a no-op.
    void shutDown()
    {
        shutDown_ = true;
        for (auto& [run, task] : active_)
            task->done = true;
        active_.clear();
        connection_.drop();
    }

    bool processRunning() const { return connection_.process() != nullptr; }

    // An empty answer means "usable as far as is known". A refusal is looked up by the model's
    // stamp, not by its locale, so a model with a new stamp is judged afresh.
    std::optional<SpeechProblem> whyUnavailable(const std::string& locale)
    {
        // While a new state of the folders is being read, what was found in
        // the old one (a refusal included) no longer holds; a run waits for
        // the answer.
        const auto* answer = models_.current(locale);
        if (!answer)
            return std::nullopt;
        if (!answer->model)
            return noModelProblem(answer->problem);
        if (auto refusal = refusals_.of(answer->stamp))
            return SpeechProblem{SpeechProblem::Kind::ModelFailed, *refusal};
        return std::nullopt;
    }

    std::shared_ptr<RecognitionTask> start(const std::string& locale, std::shared_ptr<RecognitionRequest> request,
                                           RecognitionHandler handler)
    {
        // Only a request made by makeRequest() carries its audio here. Another kind, or null, is
        // replaced by an empty request, so task->request is never null.
        auto remote = std::dynamic_pointer_cast<RemoteRequest>(request);
        if (!remote)
            remote = std::make_shared<RemoteRequest>();
        auto task = std::make_shared<RemoteTask>(weak_from_this(), remote, std::move(handler));
        // Its audio waits in its request meanwhile.
        models_.whenKnown(locale, [runs = weak_from_this(), task, locale] {
            if (auto owner = runs.lock())
                owner->begin(task, locale);
        });
        return task;
    }

    // Runs once the lookup has answered, which may be after the task was cancelled or Runs shut
    // down; then nothing is started. Otherwise the task either fails through failSoon() or gets a
    // number and enters active_.
    void begin(const std::shared_ptr<RemoteTask>& task, const std::string& locale)
    {
        if (shutDown_ || task->done)
            return;
        const auto* answer = models_.last(locale);
        if (!answer || !answer->model) {
            failSoon(task, kNoModelMessage);
            return;
        }
        task->stamp = answer->stamp;
        // Asked again here because another run may have had this model refused since the caller
        // looked at whyUnavailable().
        if (auto refusal = refusals_.of(task->stamp)) {
            failSoon(task, *refusal);
            return;
        }
        std::string error;
        if (!connection_.ensure(error)) {
            failSoon(task, notStartedMessage(error));
            return;
        }
        // Makes a pending idle exit stale, so that it cannot take the process from the run that
        // begins here.
        ++idleGeneration_;
        task->run = ++lastRun_;
        active_[task->run] = task;
        const auto& process = connection_.process();
        // Start has to go before attach(), which sends the waiting audio at once; the other way
        // round, audio would arrive for a run the process has not been told of.
        process->send(encodeFrame(FrameType::Start, withRun(task->run, folderOf(*answer->model).string())));
        task->request->attach(process, task->run);
        watchdog_.arm();
    }

    // A task that has no number yet was never announced to the process, so no Cancel frame goes.
    // finish() still detaches its request, and erasing number 0 from active_ removes nothing.
    void cancel(RemoteTask& task)
    {
        if (task.done)
            return;
        if (task.run && connection_.process())
            connection_.process()->send(encodeFrame(FrameType::Cancel, withRun(task.run)));
        finish(task);
    }

private:
    // The handler is called from the queue, not from inside begin(). `done` is set at once, but
    // `cancelled` is read only on delivery, so a cancel made in between still silences the report.
    void failSoon(const std::shared_ptr<RemoteTask>& task, std::string error)
    {
        task->done = true;
        mainQueue_.post([task, error = std::move(error)] {
            if (!task->cancelled)
                task->handler(std::nullopt, error);
        });
    }

    // Returns null both for an unreadable payload, which faults the connection, and for a run no
    // longer active, such as one cancelled while its frames were on the way. `body` is a view into
    // `payload`, so the frame must outlive it.
    std::shared_ptr<RemoteTask> activeTask(std::string_view payload, std::string_view& body)
    {
        const auto part = splitRun(payload);
        if (!part) {
            connection_.fault(kUnreadableFrames);
            return nullptr;
        }
        body = part->body;
        const auto it = active_.find(part->run);
        return it == active_.end() ? nullptr : it->second;
    }

    void onFrame(Frame frame)
    {
        std::string_view body;
        switch (frame.type) {
        case FrameType::Result: {
            auto task = activeTask(frame.payload, body);
            auto result = parseResult(body);
            // The body is checked even when the run is gone, so a malformed frame is a fault
            // whichever run it names.
            if (!result) {
                connection_.fault(kUnreadableFrames);
                return;
            }
            if (!task)
                return;
            // Kept because onEnded() reports this text as the final one if the process ends in
            // mid-run.
            task->text = result->text;
            // Finished before the handler is called, so a handler that cancels this task finds it
            // done, and one that starts a new run finds this one out of active_.
            if (result->isFinal)
                finish(*task);
            task->handler(std::move(result), std::nullopt);
            return;
        }
        case FrameType::Failed: {
            auto task = activeTask(frame.payload, body);
            auto text = parseText(body);
            if (!text) {
                connection_.fault(kUnreadableFrames);
                return;
            }
            if (!task)
                return;
            // Before its decoder took any audio, a run fails for its model.
            if (!task->heardAny)
                refusals_.failedToLoad(task->stamp, *text);
            finish(*task);
            task->handler(std::nullopt, std::move(*text));
            return;
        }
        case FrameType::Heard:
            if (auto task = activeTask(frame.payload, body)) {
                task->heardAny = true;
                // Taking audio shows that the announced decode is over, so the ordinary stall
                // limit applies again.
                task->busyUntil.reset();
                task->request->heard();
            }
            return;
        case FrameType::Decoding: {
            auto task = activeTask(frame.payload, body);
            const auto length = parseDecoding(body);
            if (!length) {
                connection_.fault(kUnreadableFrames);
                return;
            }
            if (task) {
                // The allowance grows with the length announced and has the usual stall limit
                // added on top, so a long decode is not mistaken for a hang.
                task->busyUntil =
                    std::chrono::steady_clock::now() + limits_.stall + kRecognizerDecodeSlowdown * *length;
            }
            return;
        }
        default:
            connection_.fault(kUnreadableFrames);
            return;
        }
    }

    // A model is refused only for the end of a process that started and
    // spoke our version: before that, no model is to blame.
    void onEnded(const std::string& cause, bool asked, bool spoke)
    {
        // An exit that was asked for while no run was active is the normal idle end and gets no
        // warning.
        if (asked && active_.empty())
            return;
        log_.warn(cause);
        // The map is emptied first because finish() erases from active_, which would upset a loop
        // over it, and because a handler may start a new run while the old ones are being
        // reported.
        auto ended = std::move(active_);
        active_.clear();
        for (auto& [run, task] : ended) {
            if (spoke)
                refusals_.endedTheProcess(task->stamp, cause);
            finish(*task);
            // The caller gets the last reported text as a final result, not an error; it is empty
            // if nothing had been reported.
            task->handler(RecognitionResult{task->text, true}, std::nullopt);
        }
    }

    // Erasing drops the map's reference to the task, so the caller must hold one of its own for as
    // long as it uses the task.
    void finish(RemoteTask& task)
    {
        task.done = true;
        task.request->detach();
        active_.erase(task.run);
        if (active_.empty())
            scheduleIdleExit();
    }

    // Each call outdates the timers before it. For example, the first run's begin() sets the
    // generation to 1 and its finish sets 2, which the timer keeps; if a second run begins and
    // sets 3, the timer finds 3 instead of 2 and leaves the process alone.
    void scheduleIdleExit()
    {
        const unsigned generation = ++idleGeneration_;
        mainQueue_.postAfter(limits_.idleExit, [this, alive = liveness_.token(), generation] {
            // The token must be tested first: if Runs is gone, the other conditions would read
            // destroyed members.
            if (!alive.alive() || generation != idleGeneration_ || !active_.empty())
                return;
            connection_.letGo();
        });
    }

    // An empty list also stops the watchdog's looks; begin() arms it again with the next run.
    std::vector<WatchedRun> watched() const
    {
        std::vector<WatchedRun> runs;
        if (!connection_.process())
            return runs;
        for (const auto& [run, task] : active_)
            runs.push_back({task->request->oldestUnheard(), task->heardAny, task->busyUntil});
        return runs;
    }

    ModelLookup models_;
    MainQueue& mainQueue_;
    Log& log_;
    const RecognizerLimits limits_;
    // Keyed by RemoteTask::run; holds the runs that were started and are not yet finished.
    std::map<std::uint32_t, std::shared_ptr<RemoteTask>> active_;
    // Incremented before use, so the first run is 1 and 0 can mean "not started". It counts on
    // when a new process starts.
    std::uint32_t lastRun_ = 0;
    unsigned idleGeneration_ = 0;
    ModelRefusals refusals_;
    RecognizerConnection connection_;
    StallWatchdog watchdog_;
    bool shutDown_ = false;
    // Declared last, so it is destroyed before the members that the delayed callbacks use.
    Liveness liveness_;
};

// `cancelled` is set even when the task is already done, because a failure posted by failSoon()
// checks that flag alone.
void RemoteTask::cancel()
{
    cancelled = true;
    if (auto owner = runs.lock())
        owner->cancel(*this);
    else
        done = true;
}

namespace {

// Binds one locale to the shared Runs. It owns a share of Runs, so it can still be used after
// RemoteRecognizers is gone, though no run begins then.
class RemoteLocaleRecognizer : public SpeechRecognizer {
public:
    RemoteLocaleRecognizer(std::shared_ptr<RemoteRecognizers::Runs> runs, std::string locale)
        : runs_(std::move(runs)), locale_(std::move(locale))
    {
    }

    std::optional<SpeechProblem> whyUnavailable() override { return runs_->whyUnavailable(locale_); }
    std::shared_ptr<RecognitionRequest> makeRequest() override { return std::make_shared<RemoteRequest>(); }
    std::shared_ptr<RecognitionTask> startTask(std::shared_ptr<RecognitionRequest> request,
                                               RecognitionHandler handler) override
    {
        return runs_->start(locale_, std::move(request), std::move(handler));
    }

private:
    std::shared_ptr<RemoteRecognizers::Runs> runs_;
    std::string locale_;
};

}  // namespace

RemoteRecognizers::RemoteRecognizers(std::vector<fs::path> searchFolders, RecognizerLauncher launcher,
                                     MainQueue& mainQueue, WorkerPool& workers, Log& log, RecognizerLimits limits)
    : runs_(std::make_shared<Runs>(std::move(searchFolders), std::move(launcher), mainQueue, workers, log, limits))
{
}

RemoteRecognizers::~RemoteRecognizers()
{
    // Releasing runs_ may not destroy Runs, as recognisers handed out earlier share it, so the
    // process is dropped explicitly.
    runs_->shutDown();
}

std::shared_ptr<SpeechRecognizer> RemoteRecognizers::forLocale(const std::string& locale)
{
    if (!isLocaleName(locale))
        return nullptr;
    runs_->whyUnavailable(locale);  // the workers start reading its folders
    return std::make_shared<RemoteLocaleRecognizer>(runs_, locale);
}

bool RemoteRecognizers::processRunning() const
{
    return runs_->processRunning();
}

}  // namespace qirelo
