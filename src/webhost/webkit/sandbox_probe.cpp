#include "webhost/webkit/sandbox_probe.h"

#include "base/program_search.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

extern char** environ;

namespace qirelo {

struct SandboxProbe::State {
    State(MainQueue& queue, Answer answerCall) : mainQueue(queue), answer(std::move(answerCall)) {}

    MainQueue& mainQueue;
    Answer answer;  // called on the main thread only
    std::string searchPath;
    Liveness::Token alive;
    std::mutex mutex;
    pid_t pid = 0;           // bwrap while it has not been reaped; under mutex
    bool cancelled = false;  // under mutex
    std::thread thread;
};

namespace {

// How much of bwrap's error output is kept: its first line is what the log
// shows.
constexpr std::size_t kErrorOutputKept = 4096;

// The first line of what bwrap said, for the log.
std::string firstLine(std::string text)
{
    if (const auto end = text.find('\n'); end != std::string::npos)
        text.resize(end);
    return text;
}

std::string systemError(const char* what, int error)
{
    return std::string(what) + std::strerror(error);
}

// The file actions that give bwrap no input, no output, `errorPipe` as its
// error output and no other descriptor of the app's; destroyed with the
// object.
class SpawnActions {
public:
    explicit SpawnActions(int errorPipe)
    {
        posix_spawn_file_actions_init(&actions_);
        posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions_, errorPipe, STDERR_FILENO);
        posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
    }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// bwrap in a process group of its own, which the processes it makes while
// it builds the sandbox share: killing the group ends them too. (Killed
// alone while its inner half waits for it to map the user ids, bwrap would
// leave that half waiting for ever, holding the error pipe open.)
class SpawnAttributes {
public:
    SpawnAttributes()
    {
        posix_spawnattr_init(&attributes_);
        posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes_, 0);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    const posix_spawnattr_t* get() const { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    void reset()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

std::string readToEnd(int fd)
{
    std::string text;
    char buffer[1024];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return text;
        const auto room = kErrorOutputKept - text.size();
        text.append(buffer, std::min(static_cast<std::size_t>(got), room));
    }
}

// Runs bwrap as WebKit runs it for a web process: every namespace its own
// (the user namespace first of all), the system read-only, a /proc and /dev
// of the sandbox's own. The program it starts does nothing. The process is
// reaped under the state's lock, so that the probe's end never signals a
// process id that has been handed on.
std::optional<std::string> tryBubblewrap(SandboxProbe::State& state, const std::string& bwrap)
{
    const char* const argv[] = {"bwrap", "--unshare-all", "--die-with-parent", "--ro-bind", "/", "/",
                                "--proc", "/proc", "--dev", "/dev", "true", nullptr};
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return systemError("无法运行 bwrap：", errno);
    FileDescriptor readEnd(ends[0]);
    FileDescriptor writeEnd(ends[1]);
    const SpawnActions actions(writeEnd.get());
    const SpawnAttributes attributes;
    pid_t pid = 0;
    {
        std::lock_guard lock(state.mutex);
        if (state.cancelled)
            return "检测已取消";
        const int error = posix_spawn(&pid, bwrap.c_str(), actions.get(), attributes.get(),
                                      const_cast<char* const*>(argv), environ);
        if (error != 0)
            return systemError("无法运行 bwrap：", error);
        state.pid = pid;
    }
    writeEnd.reset();
    const std::string said = readToEnd(readEnd.get());

    siginfo_t info {};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    int status = 0;
    {
        std::lock_guard lock(state.mutex);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        state.pid = 0;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return std::nullopt;
    const auto message = firstLine(said);
    return "bwrap 无法建立沙箱" + (message.empty() ? std::string() : "：" + message);
}

std::optional<std::string> probe(SandboxProbe::State& state)
{
    const auto bwrap = findProgram("bwrap", state.searchPath);
    if (!bwrap)
        return std::string("找不到 bwrap");
    // WebKit runs the session bus's proxy in a sandbox of its own.
    if (!findProgram("xdg-dbus-proxy", state.searchPath))
        return std::string("找不到 xdg-dbus-proxy");
    return tryBubblewrap(state, *bwrap);
}

}  // namespace

SandboxProbe::SandboxProbe(MainQueue& mainQueue, Answer answer, std::optional<std::string> searchPath)
    : state_(std::make_shared<State>(mainQueue, std::move(answer)))
{
    state_->alive = liveness_.token();
    state_->searchPath = searchPath ? std::move(*searchPath) : programSearchPath();
    state_->thread = std::thread([state = state_.get()] {
        const auto start = std::chrono::steady_clock::now();
        auto refusal = probe(*state);
        const auto cost = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        // The token is checked on the main thread, where the probe is
        // destroyed: an answer that arrives after it is dropped.
        state->mainQueue.post([state, alive = state->alive, result = Result{std::move(refusal), cost}] {
            if (alive.alive())
                state->answer(result);
        });
    });
}

SandboxProbe::~SandboxProbe()
{
    {
        std::lock_guard lock(state_->mutex);
        state_->cancelled = true;
        if (state_->pid > 0)
            kill(-state_->pid, SIGKILL);  // bwrap's group: what it made too
    }
    state_->thread.join();
}

}  // namespace qirelo
