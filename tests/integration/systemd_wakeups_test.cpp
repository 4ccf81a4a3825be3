// The hand-over of delayed notifications to the user's systemd, against a
// stand-in systemd-run on PATH. (GIO's subprocess machinery runs on GLib's
// own threads, which ThreadSanitizer cannot follow: this lives here, not
// with the thread tests.)
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/clock.h"
#include "fakes/fakes.h"
#include "integration/desktop_rig.h"
#include "notifications/systemd/systemd_timer_wakeups.h"
#include "unit/temp_dir.h"

using namespace qirelo;

// A service manager that refuses one notification still takes the next; a
// time its calendar cannot name is not handed to it at all.
TEST(SystemdTimerWakeups, ARefusalConcernsOneNotification)
{
    test::TempDir dir;
    const auto calls = dir.path() / "calls";
    dir.write("bin/systemd-run", "#!/bin/sh\n"
                                 "echo \"$*\" >> '" + calls.string() + "'\n"
                                 "case \"$*\" in *refused*) echo 'Failed to start transient timer unit' >&2; exit 1 ;; esac\n");
    std::filesystem::permissions(dir.path() / "bin/systemd-run", std::filesystem::perms::owner_all);
    const std::string path = g_getenv("PATH");
    g_setenv("PATH", (dir.path() / "bin").string().append(":").append(path).c_str(), TRUE);
    fakes::RecordingLog log;
    {
        SystemdTimerWakeups wakeups("/usr/bin/qireloai", dir.path() / "state", log);
        const std::int64_t soon = wallClockMilliseconds() + 60'000;
        wakeups.schedule({fakes::notificationId(1) + "-refused", "t", "b", soon});
        wakeups.schedule({fakes::notificationId(2), "t", "b", soon});
        wakeups.schedule({fakes::notificationId(3), "t", "b", 6'000'000'000'000'000});  // year 190,000 and more
        wakeups.schedule({fakes::notificationId(4), "t", "b", soon});
        EXPECT_TRUE(rig::waitUntil([&] {
            std::ifstream in(calls);
            return std::count(std::istreambuf_iterator<char>(in), {}, '\n') == 3;
        }));
    }
    g_setenv("PATH", path.c_str(), TRUE);
    std::ifstream in(calls);
    const std::string recorded((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(recorded.find(fakes::notificationId(2)), std::string::npos) << recorded;
    EXPECT_NE(recorded.find(fakes::notificationId(4)), std::string::npos) << recorded;
    EXPECT_EQ(recorded.find(fakes::notificationId(3)), std::string::npos) << recorded;
    EXPECT_EQ(log.warnings.size(), 1u);
}
