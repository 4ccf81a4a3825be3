#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <glib.h>

#include "unit/temp_dir.h"
#include "webhost/webkit/sandbox_probe.h"

using namespace qirelo;
using namespace std::chrono_literals;

namespace {

// PATH set to one folder of stand-in tools for as long as it lives. Made
// before the probe, whose thread reads it.
class ToolsOnPath {
public:
    ToolsOnPath() : saved_(g_getenv("PATH") ? std::optional<std::string>(g_getenv("PATH")) : std::nullopt)
    {
        g_setenv("PATH", dir_.path().c_str(), TRUE);
    }
    ~ToolsOnPath()
    {
        if (saved_)
            g_setenv("PATH", saved_->c_str(), TRUE);
        else
            g_unsetenv("PATH");
    }
    void add(const std::string& name, const std::string& script) const
    {
        const auto file = dir_.write(name, "#!/bin/sh\n" + script + "\n");
        std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    }

private:
    test::TempDir dir_;
    std::optional<std::string> saved_;
};

}  // namespace

// The probe's verdict, from bwrap's own answer, on the probe's thread: a
// bwrap that cannot make its namespaces (as a refusing kernel makes it) is
// quoted; one that runs its program means the sandbox can be built; a
// missing tool is named.
TEST(SandboxProbe, TellsFromBubblewrapsAnswer)
{
    struct Case {
        const char* name;
        std::optional<std::string> bwrap;  // the stand-in's script; none: no bwrap
        bool proxy;
        std::optional<std::string> refusal;  // part of the refusal; none: the sandbox can be built
    };
    const std::string refused =
        "echo 'bwrap: No permissions to create new namespace, likely because the kernel does not allow "
        "non-privileged user namespaces.' >&2; exit 1";
    const Case cases[] = {
        {"namespaces refused", refused, true, std::string("bwrap: No permissions to create new namespace")},
        {"silent failure", std::string("exit 1"), true, std::string("bwrap 无法建立沙箱")},
        {"killed", std::string("kill -KILL $$"), true, std::string("bwrap 无法建立沙箱")},
        {"the program runs", std::string("[ \"$1\" = --unshare-all ] && exec \"${10}\""), true, std::nullopt},
        {"no bwrap", std::nullopt, true, std::string("找不到 bwrap")},
        {"no proxy", std::string("exit 0"), false, std::string("找不到 xdg-dbus-proxy")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ToolsOnPath tools;
        if (c.bwrap)
            tools.add("bwrap", *c.bwrap);
        if (c.proxy)
            tools.add("xdg-dbus-proxy", "exit 0");
        tools.add("true", "exit 0");
        SandboxProbe probe;
        const auto result = probe.result(30s);
        ASSERT_TRUE(result);
        if (c.refusal) {
            ASSERT_TRUE(result->refusal);
            EXPECT_NE(result->refusal->find(*c.refusal), std::string::npos) << *result->refusal;
        } else {
            EXPECT_FALSE(result->refusal) << *result->refusal;
        }
    }
}

// A bwrap that does not finish leaves the question open for the caller's
// limit, and ending the probe ends it (the test would hang otherwise).
TEST(SandboxProbe, EndsAHangingBubblewrap)
{
    ToolsOnPath tools;
    tools.add("xdg-dbus-proxy", "exit 0");
    tools.add("bwrap", "exec /bin/sleep 600");
    auto probe = std::make_optional<SandboxProbe>();
    EXPECT_FALSE(probe->result(100ms));
    probe.reset();
}
