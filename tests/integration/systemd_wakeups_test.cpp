// The hand-over of delayed notifications to the user's systemd, against a
// stand-in systemd-run on PATH. (GIO's subprocess machinery runs on GLib's
// own threads, which ThreadSanitizer cannot follow: this lives here, not
// with the thread tests.)
#include <glib.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/clock.h"
#include "fakes/fakes.h"
#include "integration/desktop_rig.h"
#include "notifications/systemd/systemd_timer_wakeups.h"
#include "unit/temp_dir.h"

using namespace qirelo;

namespace {

// A stand-in systemd-run that records each call's arguments and behaves by
// what the notification's id ends with: "-refused" is refused, "-exists"
// finds its unit there already, "-flaky" fails the first time only (no
// service manager yet), "-hangs" never ends (its PID is recorded); anything
// else is taken.
class SystemdTimerWakeupsTest : public ::testing::Test {
protected:
    SystemdTimerWakeupsTest()
    {
        const std::string d = dir.path().string();
        dir.write("bin/systemd-run", "#!/bin/sh\n"
                                     "echo \"$*\" >> '" + d + "/calls'\n"
                                     "for a; do case $a in --unit=*) unit=${a#--unit=} ;; esac; done\n"
                                     "case \"$*\" in\n"
                                     "*-refused*) echo 'Failed to start transient timer unit: Access denied' >&2; exit 1 ;;\n"
                                     "*-exists*) echo \"Failed to start transient timer unit: Unit $unit.timer already exists.\" >&2; exit 1 ;;\n"
                                     "*-flaky*) [ -e '" + d + "'/seen-$unit ] && exit 0\n"
                                     "    touch '" + d + "'/seen-$unit; echo 'Failed to connect to bus: Connection refused' >&2; exit 1 ;;\n"
                                     "*-hangs*) echo $$ >> '" + d + "/hung'; exec sleep 60 ;;\n"
                                     "esac\n");
        std::filesystem::permissions(dir.path() / "bin/systemd-run", std::filesystem::perms::owner_all);
        g_setenv("PATH", (dir.path() / "bin").string().append(":").append(path_).c_str(), TRUE);
    }
    ~SystemdTimerWakeupsTest() override { g_setenv("PATH", path_.c_str(), TRUE); }

    std::vector<std::string> lines(const char* file) const
    {
        std::ifstream in(dir.path() / file);
        std::vector<std::string> all;
        for (std::string line; std::getline(in, line);)
            all.push_back(line);
        return all;
    }
    size_t callsFor(const std::string& id) const
    {
        const auto calls = lines("calls");
        return std::count_if(calls.begin(), calls.end(),
                             [&](const std::string& call) { return call.find(id) != std::string::npos; });
    }
    static PendingNotification soon(std::string id) { return {std::move(id), "t", "b", wallClockMilliseconds() + 60'000}; }

    test::TempDir dir;
    fakes::RecordingLog log;
    const std::string path_ = g_getenv("PATH");
};

}  // namespace

// A service manager that refuses one notification still takes the next; a
// time its calendar cannot name is not handed to it at all.
TEST_F(SystemdTimerWakeupsTest, ARefusalConcernsOneNotification)
{
    {
        SystemdTimerWakeups wakeups("/usr/bin/qireloai", dir.path() / "state", log);
        wakeups.schedule(soon(fakes::notificationId(1) + "-refused"));
        wakeups.schedule(soon(fakes::notificationId(2)));
        wakeups.schedule({fakes::notificationId(3), "t", "b", 6'000'000'000'000'000});  // year 190,000 and more
        wakeups.schedule(soon(fakes::notificationId(4)));
        EXPECT_TRUE(rig::waitUntil([&] { return lines("calls").size() == 3; }));
    }
    EXPECT_EQ(callsFor(fakes::notificationId(2)), 1u);
    EXPECT_EQ(callsFor(fakes::notificationId(4)), 1u);
    EXPECT_EQ(callsFor(fakes::notificationId(3)), 0u);
    EXPECT_EQ(log.warnings.size(), 1u);
}

// A unit that is there already (handed over by an earlier start, and still
// held) is handed over, however many of them a start finds; a hand-over that
// failed is tried again, and one that then works is no failure.
TEST_F(SystemdTimerWakeupsTest, AUnitThatExistsIsHandedOverAndAFailedHandOverIsTriedAgain)
{
    const std::string flaky = fakes::notificationId(5) + "-flaky";
    {
        SystemdTimerWakeups wakeups("/usr/bin/qireloai", dir.path() / "state", log,
                                    {.runLimit = std::chrono::seconds(20), .retryAfter = std::chrono::milliseconds(100)});
        for (int i = 1; i <= SystemdTimerWakeups::kFailuresToGiveUp; ++i)
            wakeups.schedule(soon(fakes::notificationId(i) + "-exists"));
        wakeups.schedule(soon(fakes::notificationId(4)));
        wakeups.schedule(soon(flaky));
        EXPECT_TRUE(rig::waitUntil([&] { return callsFor(flaky) == 2; }));
        rig::spin(std::chrono::milliseconds(300));  // a try too many would come now
    }
    for (int i = 1; i <= SystemdTimerWakeups::kFailuresToGiveUp; ++i)
        EXPECT_EQ(callsFor(fakes::notificationId(i) + "-exists"), 1u) << i;
    EXPECT_EQ(callsFor(fakes::notificationId(4)), 1u);
    EXPECT_EQ(callsFor(flaky), 2u);
    ASSERT_EQ(log.warnings.size(), 1u) << "an existing unit is no failure";
    EXPECT_NE(log.warnings[0].find("Connection refused"), std::string::npos) << log.warnings[0];
}

// A systemd-run that does not end (a hung user service manager) is killed at
// its limit; that is a failure, tried again, and the notifications after it
// are still handed over.
TEST_F(SystemdTimerWakeupsTest, AHungSystemdRunIsKilledAtItsLimitAndCountsAsAFailure)
{
    const std::string hangs = fakes::notificationId(1) + "-hangs";
    {
        SystemdTimerWakeups wakeups("/usr/bin/qireloai", dir.path() / "state", log,
                                    {.runLimit = std::chrono::milliseconds(300),
                                     .retryAfter = std::chrono::milliseconds(100)});
        wakeups.schedule(soon(hangs));
        wakeups.schedule(soon(fakes::notificationId(2)));
        EXPECT_TRUE(rig::waitUntil([&] {
            return callsFor(fakes::notificationId(2)) == 1 && callsFor(hangs) == SystemdTimerWakeups::kAttempts;
        }));
        const auto hung = lines("hung");
        EXPECT_TRUE(rig::waitUntil([&] {
            return std::all_of(hung.begin(), hung.end(), [](const std::string& pid) {
                return kill(std::stoi(pid), 0) != 0;
            });
        })) << "a timed-out systemd-run still runs";
        rig::spin(std::chrono::milliseconds(300));  // a try too many would come now
    }
    EXPECT_EQ(callsFor(hangs), static_cast<size_t>(SystemdTimerWakeups::kAttempts));
    ASSERT_EQ(log.warnings.size(), 1u);
    EXPECT_NE(log.warnings[0].find("300 毫秒内没有完成"), std::string::npos) << log.warnings[0];
}
