#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <memory>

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

// A claim leases a notification to one delivery: nobody else gets it until
// that delivery settles it (shown: out; not shown: free again) or its
// lease runs out because it died.
TEST(PendingNotificationChanges, AClaimLeasesAnEntryUntilItIsSettled)
{
    fakes::MemorySharedFile file;
    const std::int64_t t = 1'000'000;
    applyPendingNotificationChanges(file, {.add = {{kId1, "t", "b", 1}, {kId2, "u", "c", 2}}});
    const auto first = applyPendingNotificationChanges(file, {.claim = {kId1}, .list = true, .nowMs = t});
    ASSERT_EQ(first.claimed.size(), 1u);
    EXPECT_EQ(first.claimed[0], (PendingNotification{kId1, "t", "b", 1}));
    EXPECT_THAT(first.pending, ElementsAre(PendingNotification{kId1, "t", "b", 1, t + kClaimLeaseMs},
                                           PendingNotification{kId2, "u", "c", 2}))
        << "still in the store while it is being shown";

    const auto meanwhile = applyPendingNotificationChanges(file, {.claim = {kId1}, .nowMs = t + 1000});
    EXPECT_FALSE(meanwhile.claimed[0]);
    EXPECT_TRUE(meanwhile.busy[0]);

    applyPendingNotificationChanges(file, {.release = {kId1}});
    const auto again = applyPendingNotificationChanges(file, {.claim = {kId1}, .nowMs = t + 2000});
    EXPECT_TRUE(again.claimed[0]) << "not shown: free for another try";

    const auto afterDeath = applyPendingNotificationChanges(file, {.claim = {kId1}, .nowMs = t + 2000 + kClaimLeaseMs});
    EXPECT_TRUE(afterDeath.claimed[0]) << "a lease that ran out is nobody's";

    const auto shown = applyPendingNotificationChanges(file, {.remove = {kId1}, .claim = {kId1}, .list = true,
                                                              .nowMs = t + 3000 + kClaimLeaseMs});
    EXPECT_FALSE(shown.claimed[0]);
    EXPECT_FALSE(shown.busy[0]) << "gone, not busy";
    EXPECT_THAT(shown.pending, ElementsAre(PendingNotification{kId2, "u", "c", 2}));
    EXPECT_TRUE(shown.written);
    EXPECT_FALSE(shown.problem);
}

// A notification server that answers only when the test says so.
class SlowServer : public NotificationCenter {
public:
    void requestAuthorization(AuthorizationHandler handler) override
    {
        answers.push_back([handler] { handler(true, std::nullopt); });
    }
    void add(const NotificationRequest& request, std::function<void(std::optional<std::string>)> handler) override
    {
        added.push_back(request);
        answers.push_back([handler] { handler(std::nullopt); });
    }
    std::string newIdentifier() override { return kId1; }
    void answerAll()
    {
        while (!answers.empty()) {
            auto answer = std::move(answers.front());
            answers.pop_front();
            answer();
        }
    }

    std::deque<std::function<void()>> answers;
    std::vector<NotificationRequest> added;
};

// A server that takes each call of a delivery to its limit answers the
// last one that long after the claim: until then a second delivery (the
// service manager's, or the app's timer) finds the notification claimed,
// and it is shown once.
TEST(PendingNotificationChanges, TheClaimOutlastsADeliveryWhoseServerTakesEveryCallToItsLimit)
{
    fakes::MemorySharedFile file;
    fakes::RecordingLog log;
    applyPendingNotificationChanges(file, {.add = {{kId1, "t", "b", 1}}});
    const std::int64_t claimedAt = 1'000'000;
    const std::int64_t lastAnswer = claimedAt + kNotificationServerCallsToShow * kNotificationServerCallLimitMs;

    SlowServer slow;
    std::optional<bool> firstTryAgain;
    deliverStoredNotification(file, slow, log, kId1, claimedAt, [&](bool again) { firstTryAgain = again; });
    fakes::FakeNotificationCenter other;
    deliverStoredNotification(file, other, log, kId1, lastAnswer, [](bool) {});
    EXPECT_TRUE(other.added.empty()) << "overtaken while the first delivery still waits for the server";

    slow.answerAll();  // permission, then the notification
    EXPECT_EQ(firstTryAgain, false);
    EXPECT_EQ(slow.added.size(), 1u);
    deliverStoredNotification(file, other, log, kId1, lastAnswer + 1, [](bool) {});
    EXPECT_TRUE(other.added.empty()) << "shown twice";
    EXPECT_TRUE(decodePendingNotifications(*file.text)->empty());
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
    const auto first = applyPendingNotificationChanges(file, {.claim = {kId1}});
    EXPECT_EQ(first.claimed[0], (PendingNotification{kId1, "first", "", 1}));
    const auto shown = applyPendingNotificationChanges(file, {.remove = {kId1}, .list = true});
    EXPECT_THAT(shown.pending, ElementsAre(PendingNotification{kId2, "other", "", 2}));
    const auto second = applyPendingNotificationChanges(file, {.claim = {kId1}});
    EXPECT_FALSE(second.claimed[0]) << "claimed, and shown, once";
}

TEST(PendingNotificationChanges, ClaimsInTheMiddleKeepTheOthersWhole)
{
    fakes::MemorySharedFile file;
    const std::string kId3 = "0B3C6C2E-5A4B-4B7E-9A43-3B1F6F0C2A13";
    applyPendingNotificationChanges(file, {.add = {{kId1, "一", "", 1}, {kId2, "二", "", 2}, {kId3, "三", "", 3}}});
    const auto claims = applyPendingNotificationChanges(file, {.claim = {kId2, kId2}});
    EXPECT_TRUE(claims.claimed[0]);
    EXPECT_FALSE(claims.claimed[1]) << "taken once";
    const auto outcome = applyPendingNotificationChanges(file, {.remove = {kId2}, .list = true});
    EXPECT_THAT(outcome.pending, ElementsAre(PendingNotification{kId1, "一", "", 1}, PendingNotification{kId3, "三", "", 3}));
    EXPECT_THAT(*decodePendingNotifications(*file.text), ElementsAre(PendingNotification{kId1, "一", "", 1},
                                                                    PendingNotification{kId3, "三", "", 3}));
}

TEST(PendingNotificationChanges, ACorruptFileIsStartedAfreshAndSaidSo)
{
    fakes::MemorySharedFile file;
    file.text = "{\"notifications\": [ truncated";
    const auto outcome = applyPendingNotificationChanges(file, {.add = {{kId1, "t", "", 1}}});
    EXPECT_TRUE(outcome.written);
    EXPECT_TRUE(outcome.problem);
    EXPECT_THAT(*decodePendingNotifications(*file.text), ElementsAre(PendingNotification{kId1, "t", "", 1}));
}

TEST(PendingNotificationChanges, AnUnreadableFileIsLeftAloneAndNothingIsWritten)
{
    fakes::MemorySharedFile file;
    file.text = "whatever it holds";
    file.readError = "权限不够";
    const auto outcome = applyPendingNotificationChanges(file, {.add = {{kId1, "t", "", 1}}, .claim = {kId2}});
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
    PendingNotificationStore store{file, workers, queue, log, [] { return std::int64_t{1'000'000}; }};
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
    using Claim = PendingNotificationStore::Claim;
    struct Case {
        const char* what;
        std::function<void()> setUp;
        std::string id;
        Claim claim;
    };
    const Case cases[] = {
        {"taken by another delivery", [] {}, neverStored, Claim::Gone},
        {"in the file", [] {}, kId1, Claim::Mine},
        {"being shown by another delivery", [] {}, kId1, Claim::Busy},
        {"file unreadable", [&] { file.readError = "I/O 错误"; }, neverStored, Claim::Mine},
        {"file unwritable", [&] { file.readError.reset(); file.writeError = "只读"; }, kId2, Claim::Mine},
    };
    for (const auto& c : cases) {
        c.setUp();
        std::optional<Claim> claim;
        store.claim(c.id, [&](Claim answer) { claim = answer; });
        settle();
        EXPECT_EQ(claim, c.claim) << c.what;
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
    PendingNotificationStore store{file, workers, queue, log, [this] { return now; }};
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
    deliverStoredNotification(file, desktop, log, kId1, now, [&](bool tryAgain) { delivered = !tryAgain; });
    EXPECT_TRUE(delivered);
    EXPECT_EQ(desktop.added.size(), 1u);
    advance(3000);
    EXPECT_EQ(desktop.added.size(), 1u);
    // And the other way round: shown here, the later delivery finds nothing.
    schedule(kId2, 1.0);
    advance(1000);
    EXPECT_EQ(desktop.added.size(), 2u);
    deliverStoredNotification(file, desktop, log, kId2, now, [](bool) {});
    EXPECT_EQ(desktop.added.size(), 2u);
}

// A reminder the store cannot keep would be lost with the app, and the
// service manager's delivery could not find it: the page is told it failed,
// and nothing of it is left to show or hand over.
TEST_F(DelayedCenterTest, AReminderTheStoreCannotKeepIsRefused)
{
    const struct {
        const char* what;
        std::optional<std::string> readError;
        std::optional<std::string> writeError;
    } cases[] = {
        {"unwritable", std::nullopt, "只读文件系统"},
        {"unreadable", "权限不够", std::nullopt},
    };
    for (const auto& c : cases) {
        file.readError = c.readError;
        file.writeError = c.writeError;
        EXPECT_EQ(schedule(kId1, 2.0), DelayedNotificationCenter::kNotStored) << c.what;
        EXPECT_TRUE(wakeups.scheduled.empty()) << c.what;
        EXPECT_TRUE(queue.delayed.empty()) << c.what << ": nothing armed";
        advance(2000);
        EXPECT_TRUE(desktop.added.empty()) << c.what;
    }
    EXPECT_EQ(log.warnings.size(), 1u);
}

// No notification server at its time (none yet after login, or one that
// restarts): the reminder stays in the store and is tried again, with
// growing waits, a bounded number of times; then the store keeps it for the
// next start.
TEST_F(DelayedCenterTest, NotShownStaysInTheStoreAndIsTriedAgain)
{
    schedule(kId1, 1.0);
    desktop.granted = false;
    advance(1000);
    EXPECT_TRUE(desktop.added.empty());
    EXPECT_EQ(desktop.authorizationRequests, 1) << "permission is asked at delivery";
    ASSERT_EQ(decodePendingNotifications(*file.text)->size(), 1u) << "not shown, not lost";
    EXPECT_EQ((*decodePendingNotifications(*file.text))[0].leaseUntilMs, 0) << "free for the next try";

    for (int attempt = 0; attempt + 1 < DelayedNotificationCenter::kDeliveryAttempts; ++attempt) {
        ASSERT_EQ(queue.delayed.size(), 1u) << attempt;
        EXPECT_EQ(queue.delayed[0].delay, deliveryRetryDelay(attempt)) << attempt;
        if (attempt > 0) {
            EXPECT_GT(deliveryRetryDelay(attempt), deliveryRetryDelay(attempt - 1));
        }
        advance(queue.delayed[0].delay.count());
    }
    EXPECT_EQ(desktop.authorizationRequests, DelayedNotificationCenter::kDeliveryAttempts);
    EXPECT_TRUE(queue.delayed.empty()) << "bounded";
    EXPECT_EQ(decodePendingNotifications(*file.text)->size(), 1u) << "kept for the next start";

    // The server is back at the next start: shown once, then out of the store.
    desktop.granted = true;
    center.restorePending();
    settle();
    fireDueTimers();
    EXPECT_EQ(desktop.added.size(), 1u);
    EXPECT_TRUE(decodePendingNotifications(*file.text)->empty());
}

// A delivery whose server refuses the notification keeps it as well; one
// started by the service manager meanwhile finds it being shown and leaves
// it alone.
TEST_F(DelayedCenterTest, ARefusedNotificationIsKeptAndTheRacingDeliveryLeavesIt)
{
    schedule(kId1, 1.0);
    desktop.refusal = "服务器拒绝";
    advance(1000);
    ASSERT_EQ(desktop.added.size(), 1u);
    EXPECT_EQ(decodePendingNotifications(*file.text)->size(), 1u);

    // The app claims it again and shows it while a timer's delivery races it.
    desktop.refusal.reset();
    PendingNotificationChanges claim;
    claim.claim = {kId1};
    claim.nowMs = now;
    ASSERT_TRUE(applyPendingNotificationChanges(file, claim).claimed[0]) << "the app's claim";
    bool tryAgain = true;
    deliverStoredNotification(file, desktop, log, kId1, now + 10, [&](bool again) { tryAgain = again; });
    EXPECT_FALSE(tryAgain);
    EXPECT_EQ(desktop.added.size(), 1u) << "not shown twice";
}

// The service manager's timers are gone after a logout or a reboot: a start
// hands every stored notification over again (one it still holds counts
// as handed over), shows what came due, and arms the rest.
TEST_F(DelayedCenterTest, ANextStartHandsEverythingOverAgainShowsWhatCameDueAndArmsTheRest)
{
    const std::vector<PendingNotification> stored = {{kId1, "过了", "", now - 60000}, {kId2, "还没到", "", now + 5000}};
    file.text = encodePendingNotifications(stored);
    center.restorePending();
    settle();
    EXPECT_EQ(wakeups.scheduled, stored);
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

// What a center posted (its timers, a reading of the store under way) does
// nothing once it has gone: the reminder stays in the store for the next
// start.
TEST_F(DelayedCenterTest, WhatAGoneCenterLeftBehindDoesNothing)
{
    auto gone = std::make_unique<DelayedNotificationCenter>(desktop, store, wakeups, queue, [this] { return now; });
    gone->add({kId1, "标题", "正文", 2.0}, [](std::optional<std::string>) {});
    gone->add({kId2, "标题", "正文", 2 * 3600.0}, [](std::optional<std::string>) {});
    settle();
    ASSERT_EQ(queue.delayed.size(), 2u);
    gone->restorePending();
    gone.reset();
    settle();
    advance(3 * 3600 * 1000);
    EXPECT_TRUE(desktop.added.empty());
    EXPECT_EQ(wakeups.scheduled.size(), 2u) << "handed over at add, not again";
    EXPECT_TRUE(queue.delayed.empty());
    EXPECT_THAT(*decodePendingNotifications(*file.text),
                ElementsAre(PendingNotification{kId1, "标题", "正文", 1700000002000},
                            PendingNotification{kId2, "标题", "正文", 1700007200000}));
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
    deliverStoredNotification(file, desktop, log, kId1, now, [&](bool) { done = true; });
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

// A unit of the notification's name that exists already was handed over
// earlier and is still held: that refusal of systemd-run is no failure. Any
// other, or one about another unit, is.
TEST(SystemdRunCommand, AUnitThatExistsAlreadyCountsAsHandedOver)
{
    const PendingNotification notification{"0A1B2C3D-0000-4000-8000-00000000ABCD", "t", "b", 0};
    const std::string unit = "qireloai-notification-0a1b2c3d-0000-4000-8000-00000000abcd";
    const struct {
        std::string errorOutput;
        bool handedOver;
    } cases[] = {
        {"Failed to start transient timer unit: Unit " + unit + ".timer already exists.\n", true},
        {"Failed to start transient timer unit: Unit " + unit + ".timer was already loaded or has a fragment file.\n",
         true},
        {"Running timer as unit: x\nFailed to start transient timer unit: Unit " + unit
             + ".service already exists.", true},
        {"Failed to start transient timer unit: Unit other.timer already exists.\n", false},
        {"Failed to connect to bus: No medium found\n", false},
        {"Failed to start transient timer unit: Access denied (" + unit + ".timer)\n", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusedAsAlreadyHandedOver(c.errorOutput, notification), c.handedOver) << c.errorOutput;
}

}  // namespace
}  // namespace qirelo
