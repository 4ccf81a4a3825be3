#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/fakes.h"
#include "notifications/delayed_notification_center.h"
#include "notifications/pending_notification_store.h"
#include "notifications/systemd/systemd_run_command.h"

namespace qirelo {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;

const std::string kId1 = "0B3C6C2E-5A4B-4B7E-9A43-3B1F6F0C2A11";
const std::string kId2 = "0B3C6C2E-5A4B-4B7E-9A43-3B1F6F0C2A12";

TEST(PendingNotificationFormat, RoundTripsWhatThePageSent)
{
    const std::vector<PendingNotification> pending = {
        {kId1, "--help", "$(touch /tmp/x) `id` \"; rm -rf ~", 1700000003000},
        {kId2, std::string(1 << 20, 'T'), "第二行\n正文", 1700000060000},
    };
    EXPECT_EQ(decodePendingNotifications(encodePendingNotifications(pending)), pending);
}

TEST(PendingNotificationFormat, InvalidUtf8IsKeptAsReplacementCharacters)
{
    const auto decoded = decodePendingNotifications(encodePendingNotifications({{kId1, "a\xff" "b", "\xc3", 5}}));
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->size(), 1u);
    EXPECT_EQ((*decoded)[0].title, "a\xEF\xBF\xBD" "b");
    EXPECT_EQ((*decoded)[0].body, "\xEF\xBF\xBD");
}

TEST(PendingNotificationFormat, ALaterVersionsFieldsAreIgnored)
{
    const auto decoded = decodePendingNotifications(R"({"version":7,"writer":"future","notifications":[
        {"id":")" + kId1 + R"(","title":"t","body":"b","due":42,"sound":"bell","repeat":{"every":60}},
        {"id":")" + kId2 + R"(","due":43,"title":5},
        {"id":"","due":44},
        {"title":"no id","due":45},
        {"id":"x","due":"soon"},
        "not an object"
    ]})");
    ASSERT_TRUE(decoded);
    EXPECT_THAT(*decoded, ElementsAre(PendingNotification{kId1, "t", "b", 42}, PendingNotification{kId2, "", "", 43}));
}

TEST(PendingNotificationFormat, TextThatIsNoStoreIsRefused)
{
    for (const char* text : {"", "garbage", "[]", "{}", R"({"notifications":{}})", "{\"notifications\":[", "null"})
        EXPECT_FALSE(decodePendingNotifications(text)) << text;
}

TEST(PendingNotificationFormat, OnlyUuidsAreIds)
{
    EXPECT_TRUE(isPendingNotificationId(kId1));
    EXPECT_TRUE(isPendingNotificationId("0b3c6c2e-5a4b-4b7e-9a43-3b1f6f0c2a11"));
    for (const char* id : {"", "--help", "0B3C6C2E-5A4B-4B7E-9A43-3B1F6F0C2A1", "0B3C6C2E-5A4B-4B7E-9A43-3B1F6F0C2A111",
                           "0B3C6C2E 5A4B-4B7E-9A43-3B1F6F0C2A11", "../../../../../../../../../../etc/passwd",
                           "0B3C6C2E-5A4B-4B7E-9A43-3B1F6F0C2A1G"})
        EXPECT_FALSE(isPendingNotificationId(id)) << id;
}

TEST(PendingNotificationChanges, AClaimTakesAnEntryOutOnce)
{
    fakes::MemorySharedFile file;
    applyPendingNotificationChanges(file, {{{kId1, "t", "b", 1}, {kId2, "u", "c", 2}}, {}, false});
    const auto first = applyPendingNotificationChanges(file, {{}, {kId1}, true});
    ASSERT_EQ(first.claimed.size(), 1u);
    EXPECT_EQ(first.claimed[0], (PendingNotification{kId1, "t", "b", 1}));
    EXPECT_THAT(first.pending, ElementsAre(PendingNotification{kId2, "u", "c", 2}));
    const auto second = applyPendingNotificationChanges(file, {{}, {kId1}, false});
    EXPECT_FALSE(second.claimed[0]);
    EXPECT_TRUE(second.written);
    EXPECT_FALSE(second.problem);
}

// A store that holds an id twice (written by hand, or by a faulty writer)
// shows that notification once: the first entry counts, the rest go with
// the next write.
TEST(PendingNotificationChanges, AnIdThatStandsTwiceIsShownOnce)
{
    fakes::MemorySharedFile file;
    file.text = R"({"version":1,"notifications":[
        {"id":")" + kId1 + R"(","title":"first","due":1},
        {"id":")" + kId2 + R"(","title":"other","due":2},
        {"id":")" + kId1 + R"(","title":"again","due":3}]})";
    const auto first = applyPendingNotificationChanges(file, {{}, {kId1}, true});
    EXPECT_EQ(first.claimed[0], (PendingNotification{kId1, "first", "", 1}));
    EXPECT_THAT(first.pending, ElementsAre(PendingNotification{kId2, "other", "", 2}));
    const auto second = applyPendingNotificationChanges(file, {{}, {kId1}, false});
    EXPECT_FALSE(second.claimed[0]) << "claimed, and shown, once";
}

TEST(PendingNotificationChanges, ClaimsInTheMiddleKeepTheOthersWhole)
{
    fakes::MemorySharedFile file;
    const std::string kId3 = "0B3C6C2E-5A4B-4B7E-9A43-3B1F6F0C2A13";
    applyPendingNotificationChanges(file, {{{kId1, "一", "", 1}, {kId2, "二", "", 2}, {kId3, "三", "", 3}}, {}, false});
    const auto outcome = applyPendingNotificationChanges(file, {{}, {kId2, kId2}, true});
    EXPECT_TRUE(outcome.claimed[0]);
    EXPECT_FALSE(outcome.claimed[1]) << "taken once";
    EXPECT_THAT(outcome.pending, ElementsAre(PendingNotification{kId1, "一", "", 1}, PendingNotification{kId3, "三", "", 3}));
    EXPECT_THAT(*decodePendingNotifications(*file.text), ElementsAre(PendingNotification{kId1, "一", "", 1},
                                                                    PendingNotification{kId3, "三", "", 3}));
}

TEST(PendingNotificationChanges, ACorruptFileIsStartedAfreshAndSaidSo)
{
    fakes::MemorySharedFile file;
    file.text = "{\"notifications\": [ truncated";
    const auto outcome = applyPendingNotificationChanges(file, {{{kId1, "t", "", 1}}, {}, false});
    EXPECT_TRUE(outcome.written);
    EXPECT_TRUE(outcome.problem);
    EXPECT_THAT(*decodePendingNotifications(*file.text), ElementsAre(PendingNotification{kId1, "t", "", 1}));
}

TEST(PendingNotificationChanges, AnUnreadableFileIsLeftAloneAndNothingIsWritten)
{
    fakes::MemorySharedFile file;
    file.text = "whatever it holds";
    file.readError = "权限不够";
    const auto outcome = applyPendingNotificationChanges(file, {{{kId1, "t", "", 1}}, {kId2}, false});
    EXPECT_FALSE(outcome.written);
    EXPECT_FALSE(outcome.readable);
    EXPECT_EQ(file.text, "whatever it holds");
    EXPECT_THAT(outcome.problem, ::testing::Optional(::testing::HasSubstr("权限不够")));
}

// The store, its worker held by the test so that it can see what gathers
// while a write is under way.
class PendingStoreTest : public ::testing::Test {
protected:
    void settle()
    {
        while (!workers.tasks.empty() || !queue.tasks.empty()) {
            workers.runAll();
            queue.runAll();
        }
    }

    fakes::MemorySharedFile file;
    fakes::ManualWorkers workers;
    fakes::ManualMainQueue queue;
    fakes::RecordingLog log;
    PendingNotificationStore store{file, workers, queue, log};
};

TEST_F(PendingStoreTest, ABurstCostsAFewWritesAndEveryCallIsAnswered)
{
    int persisted = 0;
    for (int i = 0; i < 1000; ++i) {
        char id[40];
        std::snprintf(id, sizeof id, "00000000-0000-0000-0000-%012d", i);
        store.add({id, "t", "b", i}, [&](bool ok) { persisted += ok; });
        if (i == 0)
            workers.runAll();  // the first write is under way while the rest arrive
    }
    EXPECT_EQ(persisted, 0) << "no answer before the file holds the change";
    settle();
    EXPECT_EQ(persisted, 1000);
    EXPECT_EQ(file.writes, 2);
    EXPECT_EQ(decodePendingNotifications(*file.text)->size(), 1000u);
}

TEST_F(PendingStoreTest, AnUnwritableFileIsLoggedOnceAndStillAnswers)
{
    file.writeError = "磁盘已满";
    std::vector<bool> answers;
    store.add({kId1, "t", "", 1}, [&](bool ok) { answers.push_back(ok); });
    settle();
    store.add({kId2, "t", "", 2}, [&](bool ok) { answers.push_back(ok); });
    settle();
    EXPECT_THAT(answers, ElementsAre(false, false));
    ASSERT_EQ(log.warnings.size(), 1u);
    EXPECT_THAT(log.warnings[0], ::testing::HasSubstr("磁盘已满"));
    EXPECT_TRUE(log.lines.empty()) << "not one of the page's log lines";
}

TEST_F(PendingStoreTest, AClaimIsTheCallersWhenTheFileCannotSayOtherwise)
{
    store.add({kId1, "t", "", 1}, [](bool) {});
    store.add({kId2, "t", "", 2}, [](bool) {});
    settle();
    const std::string neverStored = "0B3C6C2E-5A4B-4B7E-9A43-3B1F6F0C2A13";
    struct Case {
        const char* what;
        std::function<void()> setUp;
        std::string id;
        bool mine;
    };
    const Case cases[] = {
        {"taken by another delivery", [] {}, neverStored, false},
        {"in the file", [] {}, kId1, true},
        {"file unreadable", [&] { file.readError = "I/O 错误"; }, neverStored, true},
        {"file unwritable", [&] { file.readError.reset(); file.writeError = "只读"; }, kId2, true},
    };
    for (const auto& c : cases) {
        c.setUp();
        std::optional<bool> mine;
        store.claim(c.id, [&](bool m) { mine = m; });
        settle();
        EXPECT_EQ(mine, c.mine) << c.what;
    }
}

// The center in front of the desktop's, with a clock the test moves.
class DelayedCenterTest : public ::testing::Test {
protected:
    void settle()
    {
        while (!workers.tasks.empty() || !queue.tasks.empty()) {
            workers.runAll();
            queue.runAll();
        }
    }
    // Runs the timers that are due by now; returns how many ran.
    size_t fireDueTimers()
    {
        size_t fired = 0;
        for (bool again = true; again;) {
            again = false;
            auto timers = std::move(queue.delayed);
            queue.delayed.clear();
            for (auto& timer : timers) {
                if (timer.delay.count() <= elapsedSinceArmed) {
                    timer.task();
                    ++fired;
                    again = true;
                } else {
                    queue.delayed.push_back({timer.delay - std::chrono::milliseconds(elapsedSinceArmed), std::move(timer.task)});
                }
            }
            settle();
            elapsedSinceArmed = 0;
        }
        return fired;
    }
    void advance(std::int64_t ms)
    {
        now += ms;
        elapsedSinceArmed += ms;
        fireDueTimers();
    }
    std::optional<std::string> schedule(std::string id, double delay)
    {
        std::optional<std::string> answer = "no answer";
        center.add({std::move(id), "标题", "正文", delay}, [&](std::optional<std::string> error) { answer = error; });
        settle();
        return answer;
    }

    std::int64_t now = 1700000000000;
    std::int64_t elapsedSinceArmed = 0;
    fakes::MemorySharedFile file;
    fakes::ManualWorkers workers;
    fakes::ManualMainQueue queue;
    fakes::RecordingLog log;
    fakes::FakeNotificationCenter desktop;
    fakes::RecordingWakeups wakeups;
    PendingNotificationStore store{file, workers, queue, log};
    DelayedNotificationCenter center{desktop, store, wakeups, queue, [this] { return now; }};
};

TEST_F(DelayedCenterTest, AtOnceGoesStraightToTheDesktop)
{
    center.add({kId1, "t", "b", std::nullopt}, [](auto) {});
    EXPECT_EQ(desktop.added.size(), 1u);
    EXPECT_EQ(file.updates, 0);
    EXPECT_TRUE(wakeups.scheduled.empty());
}

TEST_F(DelayedCenterTest, StoredAndHandedOverBeforeTheAnswerThenShownOnceAtItsTime)
{
    std::optional<std::string> answer = "none yet";
    center.add({kId1, "标题", "正文", 3.0}, [&](std::optional<std::string> error) { answer = error; });
    EXPECT_EQ(answer, "none yet") << "answered only once the store holds it";
    settle();
    EXPECT_EQ(answer, std::nullopt);
    const PendingNotification stored{kId1, "标题", "正文", now + 3000};
    EXPECT_THAT(*decodePendingNotifications(*file.text), ElementsAre(stored));
    EXPECT_THAT(wakeups.scheduled, ElementsAre(stored));

    advance(2999);
    EXPECT_TRUE(desktop.added.empty());
    advance(1);
    ASSERT_EQ(desktop.added.size(), 1u);
    EXPECT_EQ(desktop.added[0].title, "标题");
    EXPECT_EQ(desktop.added[0].body, "正文");
    EXPECT_EQ(desktop.added[0].delaySeconds, std::nullopt);
    EXPECT_TRUE(decodePendingNotifications(*file.text)->empty()) << "it leaves the store once shown";
}

TEST_F(DelayedCenterTest, TakenByTheServiceManagersDeliveryFirstIsNotShownAgain)
{
    schedule(kId1, 3.0);
    // The app started by the timer got there first.
    bool delivered = false;
    deliverStoredNotification(file, desktop, log, kId1, [&] { delivered = true; });
    EXPECT_TRUE(delivered);
    EXPECT_EQ(desktop.added.size(), 1u);
    advance(3000);
    EXPECT_EQ(desktop.added.size(), 1u);
    // And the other way round: shown here, the later delivery finds nothing.
    schedule(kId2, 1.0);
    advance(1000);
    EXPECT_EQ(desktop.added.size(), 2u);
    deliverStoredNotification(file, desktop, log, kId2, [] {});
    EXPECT_EQ(desktop.added.size(), 2u);
}

TEST_F(DelayedCenterTest, AStoreThatCannotBeWrittenStillDeliversInProcess)
{
    file.writeError = "只读文件系统";
    EXPECT_EQ(schedule(kId1, 2.0), std::nullopt);
    EXPECT_TRUE(wakeups.scheduled.empty()) << "nothing to hand over that the delivery could find";
    advance(2000);
    EXPECT_EQ(desktop.added.size(), 1u);
    EXPECT_EQ(log.warnings.size(), 1u);
}

TEST_F(DelayedCenterTest, PermissionIsAskedAgainAtDelivery)
{
    schedule(kId1, 1.0);
    desktop.granted = false;
    advance(1000);
    EXPECT_TRUE(desktop.added.empty());
    EXPECT_TRUE(decodePendingNotifications(*file.text)->empty());
}

TEST_F(DelayedCenterTest, ANextStartShowsWhatCameDueAndArmsTheRest)
{
    file.text = encodePendingNotifications({{kId1, "过了", "", now - 60000}, {kId2, "还没到", "", now + 5000}});
    center.restorePending();
    settle();
    fireDueTimers();
    ASSERT_EQ(desktop.added.size(), 1u);
    EXPECT_EQ(desktop.added[0].title, "过了");
    advance(5000);
    ASSERT_EQ(desktop.added.size(), 2u);
    EXPECT_EQ(desktop.added[1].title, "还没到");
    // A second restore (or a timer left from before) finds nothing left.
    center.restorePending();
    settle();
    advance(10000);
    EXPECT_EQ(desktop.added.size(), 2u);
}

TEST_F(DelayedCenterTest, AFarTimeIsWaitedForAnHourAtATime)
{
    schedule(kId1, 3 * 24 * 3600.0);
    ASSERT_EQ(queue.delayed.size(), 1u);
    EXPECT_EQ(queue.delayed[0].delay, std::chrono::hours(1));
    for (int hour = 0; hour < 72; ++hour)
        advance(3600 * 1000);
    EXPECT_EQ(desktop.added.size(), 1u);
    EXPECT_TRUE(queue.delayed.empty());
}

TEST_F(DelayedCenterTest, DeliveryProcessRefusesWhatIsNotCertainlyItsOwn)
{
    schedule(kId1, 5.0);
    file.writeError = "只读";
    bool done = false;
    deliverStoredNotification(file, desktop, log, kId1, [&] { done = true; });
    EXPECT_TRUE(done);
    EXPECT_TRUE(desktop.added.empty()) << "the running app shows what it cannot claim";
    EXPECT_EQ(log.warnings.size(), 1u);
}

// The hand-over to the user's systemd: a relative timer for the next ten
// minutes, the calendar (rounded up to the second, never early) beyond; only
// the id and the time of the notification are on the command line.
TEST(SystemdRunCommand, NearIsRelativeFarIsOnTheCalendar)
{
    const PendingNotification notification{"0A1B2C3D-0000-4000-8000-00000000ABCD", "标题 --unit=x", "正文", 0};
    const std::int64_t now = 1'700'000'000'000;  // 2023-11-14 22:13:20 UTC
    const struct {
        std::int64_t dueMs;
        const char* timer;
    } cases[] = {
        {now - 5000, "--on-active=1ms"},  // overdue: at once
        {now + 1500, "--on-active=1500ms"},
        {now + 10 * 60 * 1000 - 1, "--on-active=599999ms"},
        {now + 10 * 60 * 1000, "--on-calendar=2023-11-14 22:23:20 UTC"},
        {now + 10 * 60 * 1000 + 1, "--on-calendar=2023-11-14 22:23:21 UTC"},
    };
    for (const auto& c : cases) {
        auto timed = notification;
        timed.dueMs = c.dueMs;
        const auto args = systemdRunArguments(timed, now, "/usr/bin/qireloai", "/home/u/.local/state");
        EXPECT_EQ(args, (std::vector<std::string>{
                            "systemd-run", "--user", "--quiet", "--collect",
                            "--unit=qireloai-notification-0a1b2c3d-0000-4000-8000-00000000abcd", c.timer,
                            "--timer-property=AccuracySec=1s", "--setenv=XDG_STATE_HOME=/home/u/.local/state", "--",
                            "/usr/bin/qireloai", "--deliver-notification=0A1B2C3D-0000-4000-8000-00000000ABCD"}))
            << c.timer;
    }
}

}  // namespace
}  // namespace qirelo
