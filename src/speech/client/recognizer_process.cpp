#include "speech/client/recognizer_process.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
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


// What the process must not reach: the display and the session bus (also
// through the bus's well-known socket in the runtime folder).
bool keptInEnvironment(const char* entry)
{
    for (const char* name : {"DISPLAY=", "WAYLAND_DISPLAY=", "DBUS_SESSION_BUS_ADDRESS=", "XDG_RUNTIME_DIR="}) {
        if (std::strncmp(entry, name, std::strlen(name)) == 0)
            return false;
    }
    return true;
}

// A child process and the app's end of its socket; the process is ended
// and waited for when this goes.
struct Child {
    pid_t pid = -1;
    int pidfd = -1;  // signals go through it: never to a pid reused since
    int socket = -1;

    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child()
    {
        if (pid > 0) {
            kill();
            waitpid(pid, nullptr, 0);
        }
        if (pidfd >= 0)
            close(pidfd);
        if (socket >= 0)
            close(socket);
    }

    void kill() const
    {
        if (pidfd >= 0)
            syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    }

    // Waits for the end and takes it; once.
    ProcessEnd reap()
    {
        int status = 0;
        pid_t got;
        do {
            got = waitpid(pid, &status, 0);
        } while (got < 0 && errno == EINTR);
        pid = -1;
        if (got < 0)
            return {-1, 0};
        if (WIFSIGNALED(status))
            return {0, WTERMSIG(status)};
        return {WEXITSTATUS(status), 0};
    }
};

std::unique_ptr<Child> spawn(const fs::path& program, std::string& error)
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
    // Everything the child needs is made before the fork: after it, only
    // calls that are safe in a copy of a threaded process.
    const std::string path = program.string();
    std::vector<char*> argv{const_cast<char*>(path.c_str()), nullptr};
    std::vector<char*> envp;
    for (char** entry = environ; *entry; ++entry) {
        if (keptInEnvironment(*entry))
            envp.push_back(*entry);
    }
    envp.push_back(nullptr);
    const int parent = static_cast<int>(getpid());

    const pid_t pid = fork();
    if (pid < 0) {
        error = std::strerror(errno);
        close(sockets[0]);
        close(sockets[1]);
        return nullptr;
    }
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        const int nothing = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (nothing < 0 || dup2(nothing, 0) < 0 || dup2(2, 1) < 0 || dup2(sockets[1], kProtocolFd) < 0)
            _exit(127);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(sockets[1]);
    auto child = std::make_unique<Child>();
    child->pid = pid;
    child->socket = sockets[0];
    child->pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    return child;
}

// A running process with a thread that writes what is queued for it and
// one that reads what it writes back and, after its end, waits for it.
class RunningRecognizer : public RecognizerProcess {
public:
    RunningRecognizer(std::unique_ptr<Child> child, MainQueue& mainQueue, RecognizerEvents events)
        : child_(std::move(child)), mainQueue_(mainQueue), events_(std::move(events))
    {
        writer_ = std::thread([this] { write(); });
        reader_ = std::thread([this, alive = liveness_.token()] { read(alive); });
    }

    ~RunningRecognizer() override
    {
        child_->kill();
        {
            std::lock_guard<std::mutex> guard(lock_);
            stopping_ = true;
        }
        wake_.notify_one();
        shutdown(child_->socket, SHUT_RDWR);
        writer_.join();
        reader_.join();
    }

    void send(std::string frame) override
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (inputClosed_)
                return;
            queue_.push_back(std::move(frame));
        }
        wake_.notify_one();
    }

    void kill() override { child_->kill(); }

    void closeInput() override
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            inputClosed_ = true;
        }
        wake_.notify_one();
    }

private:
    void write()
    {
        std::unique_lock<std::mutex> guard(lock_);
        while (true) {
            wake_.wait(guard, [&] { return stopping_ || inputClosed_ || !queue_.empty(); });
            if (stopping_)
                return;
            if (queue_.empty()) {
                shutdown(child_->socket, SHUT_WR);
                return;
            }
            std::string frame = std::move(queue_.front());
            queue_.pop_front();
            guard.unlock();
            const bool sent = sendAll(child_->socket, frame);
            guard.lock();
            if (!sent) {
                queue_.clear();
                inputClosed_ = true;  // it has gone: the reader hears of it
            }
        }
    }

    void read(Liveness::Token alive)
    {
        FrameReader reader;
        bool more = true;
        while (more) {
            std::vector<Frame> frames;
            more = reader.receive(child_->socket, frames);
            if (reader.broken())
                child_->kill();
            if (!frames.empty()) {
                mainQueue_.post([this, alive, frames = std::move(frames)]() mutable {
                    for (auto& frame : frames) {
                        if (!alive.alive())
                            return;
                        events_.frame(std::move(frame));
                    }
                });
            }
        }
        if (reader.broken()) {
            mainQueue_.post([this, alive] {
                if (alive.alive())
                    events_.broken();
            });
        }
        // Its end of the socket is closed: it has ended or is about to.
        child_->kill();
        const ProcessEnd end = child_->reap();
        mainQueue_.post([this, alive, end] {
            if (alive.alive())
                events_.ended(end);
        });
    }

    std::unique_ptr<Child> child_;
    MainQueue& mainQueue_;
    RecognizerEvents events_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::string> queue_;  // under lock_
    bool inputClosed_ = false;       // under lock_
    bool stopping_ = false;          // under lock_
    Liveness liveness_;
    std::thread writer_;
    std::thread reader_;
};

}  // namespace

std::string ProcessEnd::unexpected() const
{
    std::string message = "识别进程意外退出（";
    message += signal ? "信号 " + std::to_string(signal) : "退出码 " + std::to_string(exitCode);
    return message + "）";
}

std::string notStartedMessage(std::string_view why)
{
    std::string message = "无法启动识别进程：";
    return message.append(why);
}

std::shared_ptr<RecognizerProcess> startRecognizerProcess(const fs::path& program, MainQueue& mainQueue,
                                                          RecognizerEvents events, std::string& error)
{
    auto child = spawn(program, error);
    if (!child)
        return nullptr;
    return std::make_shared<RunningRecognizer>(std::move(child), mainQueue, std::move(events));
}

std::string checkModelInProcess(const fs::path& program, const fs::path& modelFolder, std::stop_token stop,
                                std::chrono::seconds limit)
{
    std::string error;
    auto child = spawn(program, error);
    if (!child)
        return notStartedMessage(error);
    // Sent at once: the socket's buffer holds it whatever the process does.
    if (!sendAll(child->socket, encodeFrame(FrameType::Check, modelFolder.string())))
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
        pollfd readable{child->socket, POLLIN, 0};
        if (poll(&readable, 1, 100) <= 0)
            continue;
        if (!reader.receive(child->socket, frames)) {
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
    return child->reap().unexpected();
}

}  // namespace qirelo
