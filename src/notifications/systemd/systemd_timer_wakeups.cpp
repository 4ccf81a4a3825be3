#include "notifications/systemd/systemd_timer_wakeups.h"

#include <gio/gio.h>

#include "base/clock.h"
#include "glib/gobject_ptr.h"

namespace qirelo {
namespace {

std::string firstLine(const char* text)
{
    std::string line = text ? text : "";
    if (const auto end = line.find('\n'); end != std::string::npos)
        line.resize(end);
    return line;
}

}  // namespace

SystemdTimerWakeups::SystemdTimerWakeups(std::string executable, std::filesystem::path stateDirectory, Log& log)
    : executable_(std::move(executable)), stateDirectory_(std::move(stateDirectory)), log_(log),
      cancel_(g_cancellable_new())
{
}

SystemdTimerWakeups::~SystemdTimerWakeups()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
        waiting_.clear();
    }
    g_cancellable_cancel(cancel_);
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
    g_object_unref(cancel_);
}

void SystemdTimerWakeups::schedule(const PendingNotification& notification)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (stopping_ || gaveUp_ || !serviceManagerCanTake(notification.dueMs))
            return;
        waiting_.push_back(notification);
        if (!thread_.joinable())
            thread_ = std::thread([this] { work(); });
    }
    wake_.notify_one();
}

void SystemdTimerWakeups::work()
{
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        wake_.wait(guard, [this] { return stopping_ || !waiting_.empty(); });
        if (stopping_)
            return;
        const PendingNotification next = std::move(waiting_.front());
        waiting_.pop_front();
        guard.unlock();
        const bool handed = handOver(next);
        guard.lock();
        // One refusal concerns that notification; several in a row mean
        // there is no service manager to hand any to.
        failuresInARow_ = handed ? 0 : failuresInARow_ + 1;
        if (failuresInARow_ >= kFailuresToGiveUp) {
            gaveUp_ = true;
            waiting_.clear();
        }
    }
}

bool SystemdTimerWakeups::handOver(const PendingNotification& notification)
{
    GCharPtr program(g_find_program_in_path("systemd-run"));
    if (!program) {
        failuresInARow_ = kFailuresToGiveUp;  // no service manager to hand any to: quietly left to the store
        return false;
    }
    std::vector<std::string> args = systemdRunArguments(notification, wallClockMilliseconds(), executable_,
                                                        stateDirectory_);
    args[0] = program.get();
    std::vector<const char*> argv;
    for (const auto& arg : args)
        argv.push_back(arg.c_str());
    argv.push_back(nullptr);

    GError* raw = nullptr;
    GObjectPtr<GSubprocess> process(g_subprocess_newv(
        argv.data(), GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_PIPE),
        &raw));
    GErrorPtr error(raw);
    std::string why;
    if (process) {
        gchar* errors = nullptr;
        raw = nullptr;
        const bool finished = g_subprocess_communicate_utf8(process.get(), nullptr, cancel_, nullptr, &errors, &raw);
        GCharPtr errorOutput(errors);
        error.reset(raw);
        if (!finished) {
            g_subprocess_force_exit(process.get());
            why = errorText(error.get());
        } else if (!g_subprocess_get_successful(process.get())) {
            why = firstLine(errorOutput.get());
            if (why.empty())
                why = "systemd-run 退出状态 " + std::to_string(g_subprocess_get_status(process.get()));
        } else {
            return true;
        }
    } else {
        why = errorText(error.get());
    }
    if (!g_cancellable_is_cancelled(cancel_) && !warned_.exchange(true))
        log_.warn("无法把延时通知交给 systemd 定时器，应用关闭期间到时的通知将在下次启动时显示：" + why);
    return false;
}

}  // namespace qirelo
