#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fakes.h"
#include "glib/glib_main_queue.h"
#include "integration/desktop_rig.h"
#include "unit/processes.h"
#include "unit/temp_dir.h"
#include "webhost/webkit/sandbox_probe.h"

using namespace qirelo;

namespace {

// A folder of stand-in tools, which the probe is given as its search path.
class Tools {
public:
    void add(const std::string& name, const std::string& script) const
    {
        const auto file = dir.write(name, "#!/bin/sh\n" + script + "\n");
        std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    }
    std::string searchPath() const { return dir.path().string(); }

    test::TempDir dir;
};

// What reached the main loop from a probe.
struct Answers {
    std::optional<SandboxProbe::Result> result;
    int count = 0;
    bool onMainThread = true;
    SandboxProbe::Answer record(std::thread::id mainThread)
    {
        return [this, mainThread](SandboxProbe::Result answer) {
            result = std::move(answer);
            ++count;
            onMainThread = onMainThread && std::this_thread::get_id() == mainThread;
        };
    }
};

}  // namespace

// The verdict comes from bwrap's own answer and reaches the main loop once:
// a bwrap that cannot make its namespaces (as a refusing kernel makes it) is
// quoted; one that runs its program means the sandbox can be built; a
// missing tool is named.
TEST(SandboxProbe, TellsFromBubblewrapsAnswerOnTheMainLoop)
{
    struct Case {
        const char* name;
        std::optional<std::string> bwrap;  // the stand-in's script; none: no bwrap
        bool proxy;
        std::optional<std::string> refusal;  // part of the refusal; none: the sandbox can be built
    };
    const std::string refused =
        "echo 'bwrap: No permissions to create new namespace, likely because the kernel does not allow "
        "non-privileged user namespaces.' >&2; echo 'second line' >&2; exit 1";
    const Case cases[] = {
        {"namespaces refused", refused, true,
         std::string("bwrap 无法建立沙箱：bwrap: No permissions to create new namespace")},
        {"silent failure", std::string("exit 1"), true, std::string("bwrap 无法建立沙箱")},
        {"killed", std::string("kill -KILL $$"), true, std::string("bwrap 无法建立沙箱")},
        {"the program runs", std::string("[ \"$1\" = --unshare-all ] && [ \"$2\" = --die-with-parent ] && exec \"${10}\""),
         true, std::nullopt},
        {"no bwrap", std::nullopt, true, std::string("找不到 bwrap")},
        {"no proxy", std::string("exit 0"), false, std::string("找不到 xdg-dbus-proxy")},
    };
    fakes::RecordingLog log;
    GlibMainQueue queue(log);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tools tools;
        if (c.bwrap)
            tools.add("bwrap", *c.bwrap);
        if (c.proxy)
            tools.add("xdg-dbus-proxy", "exit 0");
        Answers answers;
        SandboxProbe probe(queue, answers.record(std::this_thread::get_id()), tools.searchPath());
        ASSERT_TRUE(rig::waitUntil([&] { return answers.count > 0; }));
        rig::spin(std::chrono::milliseconds(20));
        EXPECT_EQ(answers.count, 1);
        EXPECT_TRUE(answers.onMainThread);
        if (c.refusal) {
            ASSERT_TRUE(answers.result->refusal);
            EXPECT_EQ(answers.result->refusal->find(*c.refusal), 0u) << *answers.result->refusal;
            EXPECT_EQ(answers.result->refusal->find("second line"), std::string::npos);
        } else {
            EXPECT_FALSE(answers.result->refusal) << *answers.result->refusal;
        }
    }
}

// A probe destroyed while its bwrap runs ends that process at once (the
// test would hang otherwise) and never answers, even if its thread had the
// answer on its way to the main loop. Also when it is destroyed right after
// it was made, before or while bwrap starts.
TEST(SandboxProbe, EndsAHangingBubblewrapAndNeverAnswersOnceGone)
{
    fakes::RecordingLog log;
    GlibMainQueue queue(log);
    Tools tools;
    tools.add("xdg-dbus-proxy", "exit 0");
    const auto pidFile = tools.dir.path() / "pid";
    tools.add("bwrap", "echo $$ > '" + pidFile.string() + ".tmp'; mv '" + pidFile.string() + ".tmp' '"
                           + pidFile.string() + "'; exec /bin/sleep 600");
    Answers answers;
    auto probe = std::make_optional<SandboxProbe>(queue, answers.record(std::this_thread::get_id()),
                                                  tools.searchPath());
    ASSERT_TRUE(rig::waitUntil([&] { return std::filesystem::exists(pidFile); }));
    pid_t pid = 0;
    std::ifstream(pidFile) >> pid;
    ASSERT_GT(pid, 0);
    probe.reset();
    EXPECT_EQ(kill(pid, 0), -1);  // killed and reaped, not left behind
    EXPECT_EQ(errno, ESRCH);

    for (int i = 0; i < 20; ++i)
        SandboxProbe(queue, answers.record(std::this_thread::get_id()), tools.searchPath());

    // Whatever the threads posted before they ended runs before this.
    bool drained = false;
    queue.post([&] { drained = true; });
    ASSERT_TRUE(rig::waitUntil([&] { return drained; }));
    EXPECT_EQ(answers.count, 0);
}

// The real bwrap, its probe destroyed at every moment of its start: while
// bwrap is still building its namespaces, its inner half waits for the
// outer one, and killing only the outer one would leave the inner one
// waiting for ever. Nothing is left behind: this process takes in what
// would be orphaned (a subreaper), so a survivor shows up as its child.
TEST(SandboxProbe, ADestroyedProbeLeavesNoPartOfBubblewrapBehind)
{
    if (std::system("bwrap --unshare-all --ro-bind / / --proc /proc --dev /dev true 2>/dev/null") != 0)
        GTEST_SKIP() << "bubblewrap cannot build a sandbox here";
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    fakes::RecordingLog log;
    GlibMainQueue queue(log);
    Answers answers;
    for (int i = 0; i < 60; ++i) {
        SandboxProbe probe(queue, answers.record(std::this_thread::get_id()));
        std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 30)));
    }
    std::vector<pid_t> left;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        left = test::runningChildren();
        if (left.empty())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    for (const pid_t pid : left)
        kill(pid, SIGKILL);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    EXPECT_TRUE(left.empty()) << left.size() << " processes left behind";
}
