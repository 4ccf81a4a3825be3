// Starting and ending the recogniser process where the app's own state is
// unusual: its descriptors in odd places, a kernel or a policy that refuses
// pidfds or signals. Each case runs in a death-test child of its own, since
// it changes what the whole process may do.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "speech/client/recognizer_process.h"
#include "unit/temp_dir.h"

using namespace qirelo;
namespace fs = std::filesystem;

namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t kAuditArch = 0;
#endif

// From now on, in every thread of this process and its children, the
// system calls named fail with the error given.
bool refuseSystemCalls(const std::vector<std::pair<long, int>>& refused)
{
    std::vector<sock_filter> code{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    for (const auto& [call, error] : refused) {
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 1));
        code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(error)));
    }
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}

// A main queue any thread posts to, run by the test's thread.
class WaitingQueue : public MainQueue {
public:
    void post(Task task) override
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            tasks_.push_back(std::move(task));
        }
        wake_.notify_one();
    }
    void postAfter(std::chrono::milliseconds, Task task) override { post(std::move(task)); }

    // Runs tasks as they come until `done` holds; false when it does not
    // within `limit`.
    template <typename Done>
    bool runUntil(Done done, std::chrono::seconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            std::unique_lock<std::mutex> guard(lock_);
            if (!wake_.wait_until(guard, deadline, [&] { return !tasks_.empty(); }))
                return false;
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            guard.unlock();
            task();
        }
        return true;
    }

private:
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<Task> tasks_;
};

fs::path writeProgram(const fs::path& folder, const std::string& script)
{
    const auto path = folder / "qireloai-speech";
    std::ofstream(path) << "#!/bin/sh\n" << script;
    chmod(path.c_str(), 0755);
    return path;
}

// Runs `body` in a death-test child of its own; it passes when `body`
// returns an empty string, else the child prints what went wrong.
template <typename Body>
void inChild(Body body)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string failure = body();
            std::fputs(failure.c_str(), stderr);
            std::fflush(stderr);
            _exit(failure.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "^$");
}

}  // namespace

// With its standard input closed, the app's socket ends are 0 and 3: the
// process still gets its socket as 3, /dev/null as input, no other
// descriptor of the app's, and is the first the kernel ends when memory
// runs out.
TEST(RecognizerLaunch, TheProcessGetsItsSocketOn3AndNothingElse)
{
    inChild([]() -> std::string {
        const test::TempDir folder;
        const auto report = folder.path() / "report";
        const auto program = writeProgram(folder.path(), "{\n"
                                                         "  readlink /proc/$$/fd/0\n"
                                                         "  readlink /proc/$$/fd/3 | cut -d: -f1\n"
                                                         "  [ -e /proc/$$/fd/100 ] && echo 100\n"
                                                         "  cat /proc/$$/oom_score_adj\n"
                                                         "} > " + report.string() + "\n");
        // A descriptor of the app's that is not close-on-exec, at 100.
        const int leaky = fcntl(open("/dev/null", O_RDONLY), F_DUPFD, 100);
        if (leaky != 100)
            return "no descriptor 100";
        close(0);
        for (int fd = 3; fd < 100; ++fd)
            close(fd);
        checkModelInProcess(program, folder.path(), {}, std::chrono::seconds(20));
        std::stringstream seen;
        seen << std::ifstream(report).rdbuf();
        const std::string expected = "/dev/null\nsocket\n500\n";
        return seen.str() == expected ? "" : "the process saw:\n" + seen.str();
    });
}

// Without pidfds (a kernel before 5.3, too many open files, a policy that
// refuses the call), kill() still ends the process, through its pid.
TEST(RecognizerLaunch, WithoutAPidfdTheProcessIsStillKilled)
{
    if (!kAuditArch)
        GTEST_SKIP() << "no seccomp architecture known for this build";
    inChild([]() -> std::string {
        const test::TempDir folder;
        const auto program = writeProgram(folder.path(), "exec sleep 30\n");
        if (!refuseSystemCalls({{SYS_pidfd_open, ENOSYS}}))
            return "no seccomp filter";
        WaitingQueue queue;
        std::optional<ProcessEnd> end;
        std::string error;
        auto process = startRecognizerProcess(program, queue,
                                              {[](auto) {}, [] {}, [&](ProcessEnd how) { end = how; }}, error);
        if (!process)
            return error;
        process->kill();
        if (!queue.runUntil([&] { return end.has_value(); }, std::chrono::seconds(10)))
            return "the process was not ended";
        return *end == ProcessEnd{0, SIGKILL} ? "" : "it ended otherwise: " + end->unexpected();
    });
}

// A process that does not die when killed (here, signals are refused; in
// life, a read stuck on a hung network mount) never holds up the thread
// that lets it go.
TEST(RecognizerLaunch, LettingGoNeverWaitsForTheProcessToDie)
{
    if (!kAuditArch)
        GTEST_SKIP() << "no seccomp architecture known for this build";
    inChild([]() -> std::string {
        const test::TempDir folder;
        const auto started = folder.path() / "started";
        // It says when the shell has read its one line: the folder may go
        // once the handle is let go.
        const auto program = writeProgram(folder.path(), "touch " + started.string() + "; exec sleep 30\n");
        if (!refuseSystemCalls({{SYS_pidfd_open, ENOSYS}, {SYS_kill, EPERM}}))
            return "no seccomp filter";
        WaitingQueue queue;
        std::string error;
        auto process = startRecognizerProcess(program, queue, {[](auto) {}, [] {}, [](auto) {}}, error);
        if (!process)
            return error;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!fs::exists(started) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!fs::exists(started))
            return "the process did not start";
        std::mutex lock;
        std::condition_variable gone;
        bool released = false;
        std::thread owner([&] {
            process.reset();
            std::lock_guard<std::mutex> guard(lock);
            released = true;
            gone.notify_one();
        });
        std::unique_lock<std::mutex> guard(lock);
        if (!gone.wait_for(guard, std::chrono::seconds(10), [&] { return released; })) {
            owner.detach();
            return "the handle waited for the process";
        }
        guard.unlock();
        owner.join();
        return "";
    });
}
