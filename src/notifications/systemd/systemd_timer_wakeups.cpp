/*
 * Hands notifications to systemd-run from one background thread. schedule() queues a first try and
 * starts the thread when needed; work() takes one attempt at a time, runs handOver() without the
 * lock, and then drops the attempt, queues a retry or gives up for good. handOver() runs the
 * command through runBounded(), which waits on a GLib main context of its own for the exit, the
 * time limit or a cancellation. The queues and the two stop flags are shared under lock_, and
 * cancel_ carries the destructor's stop into a run under way.
 */
#include "notifications/systemd/systemd_timer_wakeups.h"

#include <algorithm>

#include <gio/gio.h>

#include "base/clock.h"
#include "glib/gobject_ptr.h"

namespace qirelo {
namespace {

// Text without a newline comes back whole, because substr() accepts npos as its length.
std::string firstLine(const std::string& text)
{
    return text.substr(0, text.find('\n'));
}

// 30,000 ms reads as 30 seconds, while 1,500 ms stays in milliseconds rather than losing its half
// second.
std::string durationText(std::chrono::milliseconds duration)
{
    if (duration.count() % 1000 == 0)
        return std::to_string(duration.count() / 1000) + " 秒";
    return std::to_string(duration.count()) + " 毫秒";
}

// How one run of a program with a time limit went.
struct BoundedRun {
    bool finished = false;  // it exited within the limit
    bool succeeded = false;
    int status = 0;
    std::string errorOutput;
    bool timedOut = false;  // not finished: killed at the limit
    std::string error;      // not finished for another reason: why
};

// What onCommunicated() reports back. It lives on runBounded()'s stack, so that function must not
// return before `done` is set.
struct Communication {
    bool done = false;
    bool finished = false;
    GCharPtr errorOutput;
    GErrorPtr error;
};

// Runs on the thread that iterates runBounded()'s context, so the fields need no lock. `finished`
// tells only that the wait ended normally, not that the program succeeded; a cancelled wait leaves
// it false with `error` set. The two raw results belong to the caller and are taken over by the
// smart pointers.
void onCommunicated(GObject* source, GAsyncResult* result, gpointer data)
{
    auto* communication = static_cast<Communication*>(data);
    gchar* errors = nullptr;
    GError* raw = nullptr;
    communication->finished =
        g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), result, nullptr, &errors, &raw);
    communication->errorOutput.reset(errors);
    communication->error.reset(raw);
    communication->done = true;
}

// Passes a cancellation of the shared `stop` on to the one call. The link goes one way, so
// reaching the time limit cancels that call and leaves `stop` usable for later runs.
void cancelLinked(GCancellable*, gpointer linked)
{
    g_cancellable_cancel(G_CANCELLABLE(linked));
}

gboolean markTimedOut(gpointer data)
{
    *static_cast<bool*>(data) = true;
    return G_SOURCE_REMOVE;
}

// Runs `argv` with its error output captured and blocks the calling thread
// until it exits, for `limit` at most, or until `stop` is cancelled; a
// process still running then is killed (GLib reaps it).
BoundedRun runBounded(const std::vector<const char*>& argv, std::chrono::milliseconds limit, GCancellable* stop)
{
    BoundedRun run;
    GError* raw = nullptr;
    GObjectPtr<GSubprocess> process(g_subprocess_newv(
        argv.data(), GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_PIPE), &raw));
    GErrorPtr startError(raw);
    if (!process) {
        run.error = errorText(startError.get());
        return run;
    }
    // A context of this call's own carries the process's end and the limit.
    GMainContext* context = g_main_context_new();
    // An asynchronous GLib call reports to the context that is the thread's default when it
    // starts, so the push has to come before the communicate call. Otherwise the loop below would
    // never see the callback.
    g_main_context_push_thread_default(context);
    GObjectPtr<GCancellable> call(g_cancellable_new());
    // If `stop` is cancelled already, the handler runs right here and the communication starts out
    // cancelled, so a shutdown just before this point is not missed.
    const gulong link = g_cancellable_connect(stop, G_CALLBACK(cancelLinked), call.get(), nullptr);
    Communication communication;
    g_subprocess_communicate_utf8_async(process.get(), nullptr, call.get(), onCommunicated, &communication);
    // The clamp keeps a negative limit from turning into a huge unsigned one; it becomes 0 and
    // expires at once.
    GSource* timer = g_timeout_source_new(
        static_cast<guint>(std::clamp<std::chrono::milliseconds::rep>(limit.count(), 0, G_MAXUINT)));
    g_source_set_callback(timer, markTimedOut, &run.timedOut, nullptr);
    g_source_attach(timer, context);
    // Reaching the limit does not leave the loop: it cancels the call and keeps iterating until
    // the callback has run, since that still writes to `communication`.
    while (!communication.done) {
        g_main_context_iteration(context, TRUE);
        if (run.timedOut && !communication.done)
            g_cancellable_cancel(call.get());
    }
    g_source_destroy(timer);
    g_source_unref(timer);
    // Disconnecting waits for a handler that is running on another thread, so cancelLinked()
    // cannot touch `call` once this function has returned.
    g_cancellable_disconnect(stop, link);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);

    // Cancelling ends only the wait, not the process, so the process has to be killed separately.
    // `timedOut` keeps its value here and tells the limit apart from other causes.
    if (!communication.finished) {
        g_subprocess_force_exit(process.get());
        run.error = errorText(communication.error.get());
        return run;
    }
    // The timer can fire in the same iteration in which the process ends. The exit counts then, so
    // a finished run is never marked as timed out as well.
    run.timedOut = false;
    run.finished = true;
    run.succeeded = g_subprocess_get_successful(process.get());
    run.status = g_subprocess_get_status(process.get());
    run.errorOutput = communication.errorOutput ? communication.errorOutput.get() : "";
    return run;
}

}  // namespace

SystemdTimerWakeups::SystemdTimerWakeups(std::string executable, std::filesystem::path stateDirectory, Log& log,
                                         HandOverTiming timing)
    : executable_(std::move(executable)), stateDirectory_(std::move(stateDirectory)), log_(log), timing_(timing),
      cancel_(g_cancellable_new())
{
}

// The flag is set under the lock, so the thread either sees it before it waits or is woken by the
// notification. Cancelling ends a running systemd-run, which keeps join() from lasting up to the
// whole run limit. cancel_ is released only after the join, because the thread uses it until then.
SystemdTimerWakeups::~SystemdTimerWakeups()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
        waiting_.clear();
        retries_.clear();
    }
    g_cancellable_cancel(cancel_);
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
    g_object_unref(cancel_);
}

// What is turned away here is dropped without a message. Starting the thread under the lock keeps
// two callers from both starting one; the new thread waits in work() until the lock is released.
void SystemdTimerWakeups::schedule(const PendingNotification& notification)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (stopping_ || gaveUp_ || !serviceManagerCanTake(notification.dueMs))
            return;
        waiting_.push_back({notification});
        if (!thread_.joinable())
            thread_ = std::thread([this] { work(); });
    }
    wake_.notify_one();
}

// First tries go ahead of retries, even of those already due. retries_ is in no order, so the
// earliest is searched for, and it is taken only once its time has come.
bool SystemdTimerWakeups::takeNext(Attempt& next)
{
    if (!waiting_.empty()) {
        next = std::move(waiting_.front());
        waiting_.pop_front();
        return true;
    }
    const auto due = std::min_element(retries_.begin(), retries_.end(),
                                      [](const Attempt& a, const Attempt& b) { return a.at < b.at; });
    if (due == retries_.end() || due->at > std::chrono::steady_clock::now())
        return false;
    next = std::move(*due);
    retries_.erase(due);
    return true;
}

void SystemdTimerWakeups::work()
{
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        Attempt next;
        // The loop checks again after each wake-up, so a spurious one does no harm. With no
        // retries pending, only schedule() or the destructor has a reason to wake the thread.
        while (!stopping_ && !takeNext(next)) {
            if (retries_.empty()) {
                wake_.wait(guard);
            } else {
                const auto soonest = std::min_element(retries_.begin(), retries_.end(),
                                                      [](const Attempt& a, const Attempt& b) { return a.at < b.at; });
                wake_.wait_until(guard, soonest->at);
            }
        }
        if (stopping_)
            return;
        // The run can take as long as the limit allows; holding the lock meanwhile would block
        // schedule() and the destructor.
        guard.unlock();
        const Outcome outcome = handOver(next.notification);
        guard.lock();
        // One failure concerns that notification, which is tried again;
        // several in a row mean there is no service manager to hand any to.
        failuresInARow_ = outcome == Outcome::HandedOver ? 0 : failuresInARow_ + 1;
        // The count runs across notifications: three different ones failing in succession end the
        // hand-over just as one failing three times does, and a single success sets it back to 0.
        if (outcome == Outcome::NoSystemdRun || failuresInARow_ >= kFailuresToGiveUp) {
            gaveUp_ = true;
            waiting_.clear();
            retries_.clear();
        } else if (outcome == Outcome::Failed && next.number + 1 < kAttempts) {
            // With kAttempts at 3, the numbers 0, 1 and 2 are tried; after number 2 the check 2 +
            // 1 < 3 fails and the attempt is dropped.
            next.number += 1;
            next.at = std::chrono::steady_clock::now() + timing_.retryAfter;
            retries_.push_back(std::move(next));
        }
    }
}

SystemdTimerWakeups::Outcome SystemdTimerWakeups::handOver(const PendingNotification& notification)
{
    GCharPtr program(g_find_program_in_path("systemd-run"));
    if (!program)
        return Outcome::NoSystemdRun;  // no service manager to hand any to: quietly left to the store
    std::vector<std::string> args = systemdRunArguments(notification, wallClockMilliseconds(), executable_,
                                                        stateDirectory_);
    // The path just found replaces the bare name, so the program started is the one that was
    // looked up. argv only borrows pointers into `args`, which must stay unchanged until the run
    // is over.
    args[0] = program.get();
    std::vector<const char*> argv;
    for (const auto& arg : args)
        argv.push_back(arg.c_str());
    argv.push_back(nullptr);

    const BoundedRun run = runBounded(argv, timing_.runLimit, cancel_);
    std::string why;
    // A refusal because the unit exists ends with a failing status too, so the error text has to
    // be checked before this counts as a failure.
    if (run.finished) {
        if (run.succeeded || refusedAsAlreadyHandedOver(run.errorOutput, notification))
            return Outcome::HandedOver;
        why = firstLine(run.errorOutput);
        if (why.empty())
            why = "systemd-run 退出状态 " + std::to_string(run.status);
    } else if (run.timedOut) {
        why = "systemd-run " + durationText(timing_.runLimit) + "内没有完成，已将它结束";
    } else {
        why = run.error;
    }
    // A run cut short by the destructor is no failure worth telling. The cancellation is tested
    // first, so that such a run does not use up the single warning.
    if (!g_cancellable_is_cancelled(cancel_) && !warned_.exchange(true))
        log_.warn("无法把延时通知交给 systemd 定时器，应用关闭期间到时的通知将在下次启动时显示：" + why);
    return Outcome::Failed;
}

}  // namespace qirelo
