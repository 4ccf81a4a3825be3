#include "speech/client/recognizer_process.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/liveness.h"

extern char** environ;

namespace qirelo {
namespace fs = std::filesystem;
using namespace recognizer;

namespace {


// What the process is not told of: the display and the session bus (nor
// the runtime folder, where the bus's socket has its well-known name). The
// names alone keep nothing out: its sandbox, where there is one, and its
// filter of system calls, which refuses every socket, do.
bool keptInEnvironment(const char* entry)
{
    for (const char* name : {"DISPLAY=", "WAYLAND_DISPLAY=", "DBUS_SESSION_BUS_ADDRESS=", "XDG_RUNTIME_DIR="}) {
        if (std::strncmp(entry, name, std::strlen(name)) == 0)
            return false;
    }
    return true;
}

// How much more readily than the app the kernel takes the recogniser when
// memory runs out (-1000 to 1000; the app and the desktop stay at 0): a
// model that eats the memory costs the user dictation, not the app.
constexpr const char* kOomScoreAdj = "500";

// bwrap exits with its program's exit code, or with 128 + the signal that
// ended the program; the two are told apart as a shell does.
ProcessEnd endInSandbox(int bwrapsExitCode)
{
    if (bwrapsExitCode > 128 && bwrapsExitCode < 128 + 65)
        return {0, bwrapsExitCode - 128};
    return {bwrapsExitCode, 0};
}

// How long a process that closed its socket has to end by itself.
constexpr std::chrono::milliseconds kEndAfterClosing{2000};

// A child process and the app's end of its socket, shared by whoever
// drives it (the app's handle, the threads that serve it): the last to let
// go closes the descriptors; nothing here waits but reap().
class Child {
public:
    Child(pid_t pid, int pidfd, int socket, bool confined)
        : pid_(pid), pidfd_(pidfd), socket_(socket), confined_(confined)
    {
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child()
    {
        if (pidfd_ >= 0)
            close(pidfd_);
        close(socket_);
    }

    int socket() const { return socket_; }

    // SIGKILL, while it is not reaped, to its process group (bwrap and the
    // processes it makes while it builds the sandbox: its inner half, left
    // alone, would wait for ever for the outer one); where there is no such
    // group yet, to the process itself, through its pidfd, else its pid.
    // The pid (and with it the group's number) is taken back only under the
    // same lock (reap), so the signal never reaches a process that got the
    // number since.
    void kill()
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (reaped_)
            return;
        if (::kill(-pid_, SIGKILL) == 0)
            return;
        if (pidfd_ < 0 || syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) != 0)
            ::kill(pid_, SIGKILL);
    }

    // Whether it ends (or has ended) within `limit`, without taking its
    // end. Blocks: never on the main thread.
    bool endsWithin(std::chrono::milliseconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            {
                std::lock_guard<std::mutex> guard(lock_);
                if (reaped_)
                    return true;
            }
            siginfo_t info{};
            if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0)
                return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                  std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            if (pidfd_ >= 0) {
                pollfd ended{pidfd_, POLLIN, 0};
                poll(&ended, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
            } else {
                std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
            }
        }
    }

    // Waits for the end and takes it; later calls answer the same at once.
    // Blocks: never on the main thread.
    ProcessEnd reap()
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (reaped_)
                return end_;
        }
        // Waits without taking it: the pid stays the child's meanwhile.
        siginfo_t info{};
        int got;
        do {
            got = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
        } while (got < 0 && errno == EINTR);
        std::lock_guard<std::mutex> guard(lock_);
        if (reaped_)
            return end_;
        siginfo_t taken{};
        while (waitid(P_PID, static_cast<id_t>(pid_), &taken, WEXITED) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        if (got < 0)
            end_ = {-1, 0};
        else if (info.si_code == CLD_EXITED)
            end_ = confined_ ? endInSandbox(info.si_status) : ProcessEnd{info.si_status, 0};
        else
            end_ = {0, info.si_status};
        return end_;
    }

private:
    const pid_t pid_;
    const int pidfd_;  // -1 where the kernel gave none
    const int socket_;
    const bool confined_;  // the child is bwrap, which tells the program's end as its own
    std::mutex lock_;
    bool reaped_ = false;  // under lock_
    ProcessEnd end_;       // under lock_, once reaped
};

// The highest descriptor the child may hold, for closing them one by one
// where close_range is missing.
int descriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 1 << 20)
        return 1 << 16;
    return static_cast<int>(limit.rlim_cur);
}

// In the child, after fork: only calls that are safe in a copy of a
// threaded process. It gets /dev/null as input, the app's standard error
// as output and errors (/dev/null where the app has none), its socket as
// descriptor 3, and nothing else.
[[noreturn]] void becomeRecognizer(const int sockets[2], bool errorsUsable, int closeUpTo, int parent,
                                   char* const argv[], char* const envp[])
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(127);
    // A process group of its own (the parent sets it too, whichever runs
    // first), which Child::kill ends as one.
    setpgid(0, 0);
    // Raised, never lowered (the app may already be first in line).
    const int oom = open("/proc/self/oom_score_adj", O_RDWR | O_CLOEXEC);
    if (oom >= 0) {
        char now[16] = {};
        const ssize_t got = read(oom, now, sizeof now - 1);
        if (got > 0 && std::atoi(now) < std::atoi(kOomScoreAdj))
            (void)!pwrite(oom, kOomScoreAdj, std::strlen(kOomScoreAdj), 0);
        close(oom);
    }
    // Each source is first moved above the descriptors it is copied to, so
    // that no dup2 below copies one onto itself (which would keep it
    // close-on-exec) or onto one still to be copied.
    constexpr int above = kProtocolFd + 1;
    const int socket = fcntl(sockets[1], F_DUPFD_CLOEXEC, above);
    const int opened = open("/dev/null", O_RDWR | O_CLOEXEC);
    const int nothing = opened < 0 ? -1 : fcntl(opened, F_DUPFD_CLOEXEC, above);
    const int errors = errorsUsable ? fcntl(2, F_DUPFD_CLOEXEC, above) : nothing;
    if (socket < 0 || nothing < 0 || errors < 0 || dup2(nothing, 0) < 0 || dup2(errors, 1) < 0 ||
        dup2(errors, 2) < 0 || dup2(socket, kProtocolFd) < 0)
        _exit(127);
#ifdef SYS_close_range
    if (syscall(SYS_close_range, above, ~0U, 0) != 0)
#endif
    {
        for (int fd = above; fd < closeUpTo; ++fd)
            close(fd);
    }
    execve(argv[0], argv, envp);
    _exit(127);
}

std::shared_ptr<Child> spawn(const fs::path& program, const std::optional<RecognizerSandbox>& sandbox,
                             std::string& error)
{
    if (access(program.c_str(), X_OK) != 0) {
        error = "找不到识别程序 " + program.string() + "（" + std::strerror(errno) + "）";
        return nullptr;
    }
    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    // Everything the child needs is made before the fork.
    const std::vector<std::string> command =
        sandbox ? sandboxedCommand(*sandbox, program) : std::vector<std::string>{program.string()};
    std::vector<char*> argv;
    for (const auto& word : command)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** entry = environ; *entry; ++entry) {
        if (keptInEnvironment(*entry))
            envp.push_back(*entry);
    }
    envp.push_back(nullptr);
    const int parent = static_cast<int>(getpid());
    // With its standard error closed, the app may hold the socket there.
    const bool errorsUsable = fcntl(2, F_GETFD) >= 0 && sockets[0] != 2 && sockets[1] != 2;
    const int closeUpTo = descriptorLimit();

    const pid_t pid = fork();
    if (pid < 0) {
        error = std::strerror(errno);
        close(sockets[0]);
        close(sockets[1]);
        return nullptr;
    }
    if (pid == 0)
        becomeRecognizer(sockets, errorsUsable, closeUpTo, parent, argv.data(), envp.data());
    setpgid(pid, pid);
    close(sockets[1]);
    // Without a pidfd (too many open files, a kernel before 5.3, a policy
    // that refuses the call) signals go to the pid: Child::kill says why
    // that is safe.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    return std::make_shared<Child>(pid, pidfd, sockets[0], sandbox.has_value());
}

// A running process with a thread that writes what is queued for it and
// one that reads what it writes back and, after its end, reaps it. The
// threads share what they need with the handle and are never joined: the
// handle goes at once, even while the process takes its time to die (a
// read stuck on a hung network mount), and the reader reaps it whenever
// that is.
class RunningRecognizer : public RecognizerProcess {
public:
    RunningRecognizer(std::shared_ptr<Child> child, MainQueue& mainQueue, RecognizerEvents events)
        : shared_(std::make_shared<Shared>(std::move(child), mainQueue)), events_(std::move(events))
    {
        std::thread([shared = shared_] { write(*shared); }).detach();
        std::thread([shared = shared_, this, alive = liveness_.token()] { read(shared, this, alive); }).detach();
    }

    ~RunningRecognizer() override
    {
        shared_->child->kill();
        {
            std::lock_guard<std::mutex> guard(shared_->lock);
            shared_->stopping = true;
            shared_->ownerGone = true;
        }
        shared_->wake.notify_one();
        shutdown(shared_->child->socket(), SHUT_RDWR);
    }

    void send(std::string frame) override
    {
        {
            std::lock_guard<std::mutex> guard(shared_->lock);
            if (shared_->inputClosed)
                return;
            shared_->queue.push_back(std::move(frame));
        }
        shared_->wake.notify_one();
    }

    void kill() override { shared_->child->kill(); }

    void closeInput() override
    {
        {
            std::lock_guard<std::mutex> guard(shared_->lock);
            shared_->inputClosed = true;
        }
        shared_->wake.notify_one();
    }

private:
    // What the threads and the handle share.
    struct Shared {
        Shared(std::shared_ptr<Child> child, MainQueue& mainQueue) : child(std::move(child)), mainQueue(mainQueue) {}

        // Runs `task` on the main thread, unless the handle has gone (the
        // main queue may be gone with it).
        void post(MainQueue::Task task)
        {
            std::lock_guard<std::mutex> guard(lock);
            if (!ownerGone)
                mainQueue.post(std::move(task));
        }

        const std::shared_ptr<Child> child;
        MainQueue& mainQueue;  // used under lock, while !ownerGone
        std::mutex lock;
        std::condition_variable wake;
        std::deque<std::string> queue;  // under lock
        bool inputClosed = false;       // under lock
        bool stopping = false;          // under lock
        bool ownerGone = false;         // under lock
    };

    static void write(Shared& shared)
    {
        std::unique_lock<std::mutex> guard(shared.lock);
        while (true) {
            shared.wake.wait(guard, [&] { return shared.stopping || shared.inputClosed || !shared.queue.empty(); });
            if (shared.stopping)
                return;
            if (shared.queue.empty()) {
                shutdown(shared.child->socket(), SHUT_WR);
                return;
            }
            std::string frame = std::move(shared.queue.front());
            shared.queue.pop_front();
            guard.unlock();
            const bool sent = sendAll(shared.child->socket(), frame);
            guard.lock();
            if (!sent) {
                shared.queue.clear();
                shared.inputClosed = true;  // it has gone: the reader hears of it
            }
        }
    }

    // `self` is touched only on the main thread, while `alive` says it is there.
    static void read(const std::shared_ptr<Shared>& shared, RunningRecognizer* self, Liveness::Token alive)
    {
        FrameReader reader;
        bool more = true;
        while (more) {
            std::vector<Frame> frames;
            more = reader.receive(shared->child->socket(), frames);
            if (reader.broken())
                shared->child->kill();
            if (!frames.empty()) {
                shared->post([self, alive, frames = std::move(frames)]() mutable {
                    for (auto& frame : frames) {
                        if (!alive.alive())
                            return;
                        self->events_.frame(std::move(frame));
                    }
                });
            }
        }
        if (reader.broken()) {
            shared->post([self, alive] {
                if (alive.alive())
                    self->events_.broken();
            });
        }
        // Its end of the socket is closed: it has ended or is about to. It
        // is given a moment to end by itself, so that how it ended is its
        // own (bwrap, which holds the socket too, tells the program's end
        // only when left to exit), and is killed after that.
        if (!shared->child->endsWithin(kEndAfterClosing))
            shared->child->kill();
        const ProcessEnd end = shared->child->reap();
        shared->post([self, alive, end] {
            if (alive.alive())
                self->events_.ended(end);
        });
    }

    const std::shared_ptr<Shared> shared_;
    const RecognizerEvents events_;
    Liveness liveness_;
};

}  // namespace

std::string ProcessEnd::unexpected() const
{
    std::string message = "识别进程意外退出（";
    message += signal ? "信号 " + std::to_string(signal) : "退出码 " + std::to_string(exitCode);
    return message + "）";
}

std::string ProcessEnd::beforeStart() const
{
    // The loader's answer to a missing library, and the launcher's to a
    // program it cannot execute.
    if (!signal && exitCode == 127)
        return "识别程序缺少它需要的库或无法执行（退出码 127）";
    return unexpected();
}

std::string notStartedMessage(std::string_view why)
{
    std::string message = "无法启动识别进程：";
    return message.append(why);
}

std::shared_ptr<RecognizerProcess> startRecognizerProcess(const fs::path& program,
                                                          const std::optional<RecognizerSandbox>& sandbox,
                                                          MainQueue& mainQueue, RecognizerEvents events,
                                                          std::string& error)
{
    auto child = spawn(program, sandbox, error);
    if (!child)
        return nullptr;
    return std::make_shared<RunningRecognizer>(std::move(child), mainQueue, std::move(events));
}

std::string checkModelInProcess(const fs::path& program, const std::optional<RecognizerSandbox>& sandbox,
                                const fs::path& modelFolder, std::stop_token stop, std::chrono::seconds limit)
{
    std::string error;
    auto child = spawn(program, sandbox, error);
    if (!child)
        return notStartedMessage(error);
    // It ends with this call, whichever way the call ends: this thread
    // may wait for it.
    struct Ended {
        Child& child;
        ~Ended()
        {
            child.kill();
            child.reap();
        }
    } ended{*child};
    // Sent at once: the socket's buffer holds it whatever the process does.
    if (!sendAll(child->socket(), encodeFrame(FrameType::Check, modelFolder.string())))
        return child->reap().unexpected();

    const auto deadline = std::chrono::steady_clock::now() + limit;
    FrameReader reader;
    std::vector<Frame> frames;
    bool helloSeen = false;
    while (true) {
        if (stop.stop_requested())
            return "已取消";
        if (std::chrono::steady_clock::now() >= deadline)
            return "识别进程在 " + std::to_string(limit.count()) + " 秒内没有完成检查";
        pollfd readable{child->socket(), POLLIN, 0};
        if (poll(&readable, 1, 100) <= 0)
            continue;
        if (!reader.receive(child->socket(), frames)) {
            if (reader.broken())
                return kUnreadableFrames;
            break;
        }
        for (const auto& frame : frames) {
            if (!helloSeen) {
                if (!speaksOurVersion(frame))
                    return kOtherVersion;
                helloSeen = true;
            } else if (frame.type == FrameType::Checked) {
                auto text = parseText(frame.payload);
                return text ? *text : kUnreadableFrames;
            }
        }
        frames.clear();
    }
    const ProcessEnd end = child->reap();
    return helloSeen ? end.unexpected() : notStartedMessage(end.beforeStart());
}

}  // namespace qirelo
