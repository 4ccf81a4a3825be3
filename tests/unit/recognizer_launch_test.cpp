// Starting and ending the recogniser process where the app's own state is
// unusual (its descriptors in odd places, a kernel or a policy that refuses
// pidfds or signals), and what confines it: its sandbox and its filter of
// system calls. Each case runs in a death-test child of its own, since
// it changes what the whole process may do.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <cstddef>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/program_search.h"
#include "base/sanitizers.h"
#include "speech/client/recognizer_process.h"
#include "speech/recognizer/system_call_filter.h"
#include "unit/processes.h"
#include "unit/temp_dir.h"

using namespace qirelo;
namespace fs = std::filesystem;

namespace {

// From now on, in every thread of this process and its children, the
// system calls named fail with the error given.
bool refuseSystemCalls(const std::vector<std::pair<long, int>>& refused)
{
    std::vector<sock_filter> code{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kSystemCallArchitecture, 1, 0),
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
        checkModelInProcess(program, std::nullopt, folder.path(), {}, std::chrono::seconds(20));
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
    if (!kSystemCallArchitecture)
        GTEST_SKIP() << "no seccomp architecture known for this build";
    inChild([]() -> std::string {
        const test::TempDir folder;
        const auto program = writeProgram(folder.path(), "exec sleep 30\n");
        if (!refuseSystemCalls({{SYS_pidfd_open, ENOSYS}}))
            return "no seccomp filter";
        WaitingQueue queue;
        std::optional<ProcessEnd> end;
        std::string error;
        auto process = startRecognizerProcess(program, std::nullopt, queue,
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
    if (!kSystemCallArchitecture)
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
        auto process = startRecognizerProcess(program, std::nullopt, queue, {[](auto) {}, [] {}, [](auto) {}}, error);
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

namespace {

// bwrap, where it can build a sandbox here.
std::optional<fs::path> workingBubblewrap()
{
    const auto bwrap = findProgram("bwrap", programSearchPath());
    if (!bwrap)
        return std::nullopt;
    const std::string probe = *bwrap + " --unshare-all --ro-bind / / --proc /proc --dev /dev true 2>/dev/null";
    if (std::system(probe.c_str()) != 0)
        return std::nullopt;
    return fs::path(*bwrap);
}

std::string fileText(const fs::path& file)
{
    std::stringstream text;
    text << std::ifstream(file).rdbuf();
    return text.str();
}

// How a path outside answers a write through the process's view of it.
int writeError(const fs::path& root, const fs::path& folder)
{
    const auto file = root.string() + (folder / "written-from-outside").string();
    const int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        close(fd);
        unlink(file.c_str());
        return 0;
    }
    return errno;
}

}  // namespace

// The recogniser in its sandbox, seen from outside: its model folder and its
// own folder, both read-only; nothing else of the home folder, no display
// socket, no runtime folder (the session bus), a network of its own with
// nothing but loopback, and its system calls filtered. Killed, its end is
// told as the program's, not bwrap's.
TEST(RecognizerSandboxTest, TheRecognizerSeesOnlyItsFolderAndTheModels)
{
    const auto bwrap = workingBubblewrap();
    if (!bwrap)
        GTEST_SKIP() << "bubblewrap cannot build a sandbox here";
    inChild([&]() -> std::string {
        const test::TempDir home;
        home.write("secret.txt", "not for the recogniser");
        const auto models = home.path() / ".local/share/ai.qirelo.Desktop/speech";
        home.write(models.lexically_relative(home.path()) / "zh-CN/tokens.txt", "a 0\n");
        const fs::path program = QIRELO_RECOGNIZER_PROGRAM;

        WaitingQueue queue;
        bool hello = false;
        std::optional<ProcessEnd> end;
        std::string error;
        auto process = startRecognizerProcess(
            program, RecognizerSandbox{*bwrap, {models}}, queue,
            {[&](recognizer::Frame frame) { hello = hello || frame.type == recognizer::FrameType::Hello; }, [] {},
             [&](ProcessEnd how) { end = how; }},
            error);
        if (!process)
            return error;
        if (!queue.runUntil([&] { return hello || end.has_value(); }, std::chrono::seconds(20)) || !hello)
            return "the recogniser did not say hello";
        const auto found = test::descendantsNamed(program.filename());
        if (found.size() != 1)
            return "not one recogniser process but " + std::to_string(found.size());
        const fs::path proc = fs::path("/proc") / std::to_string(found.front());
        const std::string root = (proc / "root").string();
        std::string failures;
        const auto expect = [&](bool holds, const std::string& what) {
            if (!holds)
                failures += what + "\n";
        };
        expect(fs::exists(root + (models / "zh-CN/tokens.txt").string()), "the model is not there");
        expect(writeError(root, models) == EROFS, "the model folder is writable");
        expect(writeError(root, program.parent_path()) == EROFS, "its own folder is writable");
        expect(!fs::exists(root + (home.path() / "secret.txt").string()), "the home folder's files are there");
        expect(!fs::exists(root + "/tmp/.X11-unix") && !fs::exists(root + "/run"), "a display or bus socket is there");
        std::error_code ignored;
        expect(fs::read_symlink(proc / "ns/net", ignored) != fs::read_symlink("/proc/self/ns/net", ignored),
               "it shares the app's network");
        const std::string devices = fileText(proc / "net/dev");
        expect(devices.find("lo:") != std::string::npos &&
                   std::count(devices.begin(), devices.end(), ':') == 1,
               "it has a network device besides loopback:\n" + devices);
        expect(fileText(proc / "status").find("Seccomp:\t2") != std::string::npos, "its system calls are not filtered");

        process->kill();
        if (!queue.runUntil([&] { return end.has_value(); }, std::chrono::seconds(10)))
            return failures + "the process was not ended";
        expect(*end == ProcessEnd{0, SIGKILL}, "its end was told as " + end->unexpected());
        return failures;
    });
}

// How a program in the sandbox ended reaches the app as it would without
// one: an exit code as such, a signal as a signal.
TEST(RecognizerSandboxTest, AnEndInTheSandboxIsToldAsTheProgramsOwn)
{
    const auto bwrap = workingBubblewrap();
    if (!bwrap)
        GTEST_SKIP() << "bubblewrap cannot build a sandbox here";
    const struct {
        const char* script;
        ProcessEnd end;
    } cases[] = {
        {"exit 3\n", {3, 0}},
        {"exit 127\n", {127, 0}},
        {"kill -SEGV $$\n", {0, SIGSEGV}},
        {"kill -ABRT $$\n", {0, SIGABRT}},
    };
    for (const auto& c : cases) {
        const test::TempDir folder;
        const auto program = writeProgram(folder.path(), c.script);
        WaitingQueue queue;
        std::optional<ProcessEnd> end;
        std::string error;
        auto process = startRecognizerProcess(program, RecognizerSandbox{*bwrap, {}}, queue,
                                              {[](auto) {}, [] {}, [&](ProcessEnd how) { end = how; }}, error);
        ASSERT_TRUE(process) << error;
        ASSERT_TRUE(queue.runUntil([&] { return end.has_value(); }, std::chrono::seconds(20))) << c.script;
        EXPECT_EQ(*end, c.end) << c.script << " ended as " << end->unexpected();
    }
}

// What the recogniser's filter refuses, and what decoding still does
// under it. In a child of its own: the filter stays with the process.
TEST(SystemCallFilterTest, RefusesWhatDecodingNeverNeeds)
{
    if (!kSystemCallArchitecture)
        GTEST_SKIP() << "no seccomp architecture known for this build";
    inChild([]() -> std::string {
        const test::TempDir folder;
        const auto target = folder.path() / "mount-point";
        fs::create_directory(target);
        const std::string why = restrictSystemCalls();
        if (!why.empty())
            return why;
        const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        struct Refused {
            const char* what;
            std::function<long()> call;
            int error;
        };
        std::vector<Refused> refused{
            {"an internet socket", [] { return long(socket(AF_INET, SOCK_STREAM, 0)); }, EPERM},
            {"a local socket", [] { return long(socket(AF_UNIX, SOCK_STREAM, 0)); }, EPERM},
            {"a user namespace", [] { return long(unshare(CLONE_NEWUSER)); }, EPERM},
            // Were it not refused, the child so made leaves at once.
            {"a process in a new network",
             [] {
                 const long made = syscall(SYS_clone, CLONE_NEWNET | SIGCHLD, 0, 0, 0, 0);
                 if (made == 0)
                     _exit(0);
                 return made;
             },
             EPERM},
            {"clone3 (threads go through clone)", [] { return syscall(SYS_clone3, nullptr, 0); }, ENOSYS},
            {"a mount", [&] { return long(mount("none", target.c_str(), "tmpfs", 0, nullptr)); }, EPERM},
            {"typing into a terminal", [&] { char c = 'x'; return long(ioctl(null, TIOCSTI, &c)); }, EPERM},
            {"reading the kernel's keyring", [] { return syscall(SYS_keyctl, 0, 0, 0, 0, 0); }, EPERM},
        };
        if (!kSanitizedBuild) {
            // A program that ran would end this child with a failure.
            refused.push_back({"running a program", [] {
                                   char* const argv[] = {const_cast<char*>("/bin/false"), nullptr};
                                   return long(execve("/bin/false", argv, environ));
                               }, EPERM});
            refused.push_back({"tracing", [] { return long(ptrace(PTRACE_TRACEME, 0, nullptr, nullptr)); }, EPERM});
        }
        std::string failures;
        for (const auto& [what, call, error] : refused) {
            errno = 0;
            const long got = call();
            if (got != -1 || errno != error)
                failures += std::string(what) + ": " + std::to_string(got) + ", " + std::strerror(errno) + "\n";
        }
        umount(target.c_str());
        // What decoding does is still allowed: threads, files, a socket pair
        // handed over, other ioctls.
        bool ran = false;
        std::thread([&] { ran = true; }).join();
        if (!ran)
            failures += "no thread ran\n";
        if (fileText("/proc/self/status").find("Seccomp:\t2") == std::string::npos)
            failures += "no filter in place\n";
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
            failures += std::string("socketpair: ") + std::strerror(errno) + "\n";
        int bytes = 0;
        if (ioctl(null, FIONREAD, &bytes) == -1 && errno == EPERM)
            failures += "an ordinary ioctl was refused\n";
        return failures;
    });
}

// A handle let go at every moment of the sandbox's start: while bwrap
// builds the sandbox its inner half waits for the outer one, and killing
// the outer one alone would leave it waiting for ever. Nothing is left
// behind: the child running this test takes in what would be orphaned (a
// subreaper), so a survivor shows up as its child.
TEST(RecognizerSandboxTest, AHandleLetGoWhileTheSandboxIsBuiltLeavesNothingBehind)
{
    const auto bwrap = workingBubblewrap();
    if (!bwrap)
        GTEST_SKIP() << "bubblewrap cannot build a sandbox here";
    inChild([&]() -> std::string {
        if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
            return "no subreaper";
        const test::TempDir folder;
        const auto program = writeProgram(folder.path(), "exec sleep 30\n");
        WaitingQueue queue;
        for (int i = 0; i < 60; ++i) {
            std::string error;
            auto process = startRecognizerProcess(program, RecognizerSandbox{*bwrap, {}}, queue,
                                                  {[](auto) {}, [] {}, [](auto) {}}, error);
            if (!process)
                return error;
            std::this_thread::sleep_for(std::chrono::microseconds(300 * (i % 30)));
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!test::runningChildren().empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto left = test::runningChildren().size();
        return left == 0 ? "" : std::to_string(left) + " processes left behind";
    });
}
