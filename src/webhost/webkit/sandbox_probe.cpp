#include "webhost/webkit/sandbox_probe.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gio/gio.h>

#include "glib/gobject_ptr.h"

namespace qirelo {

struct SandboxProbe::State {
    GObjectPtr<GCancellable> cancellable{g_cancellable_new()};
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<Result> result;  // under mutex
    std::thread thread;
};

namespace {

// The first line of what bwrap said, for the log.
std::string firstLine(const char* text)
{
    std::string line = text ? text : "";
    if (const auto end = line.find('\n'); end != std::string::npos)
        line.resize(end);
    return line;
}

// Runs bwrap as WebKit runs it for a web process: every namespace its own
// (the user namespace first of all), the system read-only, a /proc and /dev
// of the sandbox's own. The program it starts does nothing.
std::optional<std::string> tryBubblewrap(GCancellable* cancellable)
{
    const char* const argv[] = {"bwrap", "--unshare-all", "--die-with-parent", "--ro-bind", "/", "/",
                                "--proc", "/proc", "--dev", "/dev", "true", nullptr};
    GError* raw = nullptr;
    GObjectPtr<GSubprocess> process(g_subprocess_newv(argv,
        static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_PIPE), &raw));
    GErrorPtr error(raw);
    if (!process)
        return "无法运行 bwrap：" + errorText(error.get());
    char* said = nullptr;
    const bool finished = g_subprocess_communicate_utf8(process.get(), nullptr, cancellable, nullptr, &said, &raw);
    GCharPtr stderrText(said);
    error.reset(raw);
    if (!finished) {
        g_subprocess_force_exit(process.get());
        return "bwrap 没有结束：" + errorText(error.get());
    }
    if (g_subprocess_get_if_exited(process.get()) && g_subprocess_get_exit_status(process.get()) == 0)
        return std::nullopt;
    const auto message = firstLine(stderrText.get());
    return "bwrap 无法建立沙箱" + (message.empty() ? std::string() : "：" + message);
}

std::optional<std::string> probe(GCancellable* cancellable)
{
    // WebKit runs the session bus's proxy in a sandbox of its own.
    for (const char* tool : {"bwrap", "xdg-dbus-proxy"}) {
        GCharPtr found(g_find_program_in_path(tool));
        if (!found)
            return std::string("找不到 ") + tool;
    }
    return tryBubblewrap(cancellable);
}

}  // namespace

SandboxProbe::SandboxProbe() : state_(std::make_shared<State>())
{
    state_->thread = std::thread([state = state_] {
        const auto start = std::chrono::steady_clock::now();
        auto refusal = probe(state->cancellable.get());
        const auto cost = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        {
            std::lock_guard lock(state->mutex);
            state->result = Result{std::move(refusal), cost};
        }
        state->answered.notify_all();
    });
}

SandboxProbe::~SandboxProbe()
{
    g_cancellable_cancel(state_->cancellable.get());
    state_->thread.join();
}

std::optional<SandboxProbe::Result> SandboxProbe::result(std::chrono::milliseconds limit)
{
    std::unique_lock lock(state_->mutex);
    state_->answered.wait_for(lock, limit, [this] { return state_->result.has_value(); });
    return state_->result;
}

}  // namespace qirelo
