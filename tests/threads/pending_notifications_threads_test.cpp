#include <glib.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <functional>
#include <cstdio>
#include <fstream>
#include <thread>

#include "base/clock.h"
#include "fakes/fakes.h"
#include "integration/desktop_rig.h"
#include "glib/glib_main_queue.h"
#include "glib/locked_state_file.h"
#include "base/thread_worker_pool.h"
#include "notifications/delayed_notification_center.h"
#include "notifications/pending_notification_store.h"
#include "unit/temp_dir.h"

using namespace qirelo;

// The store's worker writes while the main thread keeps adding and claiming,
// and a second process (here a thread with a file of its own, as the
// service manager's delivery has) takes notifications out of the same file
// under the same lock: each notification is taken exactly once, every call
// is answered on the main thread, and nothing the page was answered for is
// lost from the file.
TEST(PendingNotificationThreads, TheAppAndAnotherDeliveryTakeEachOnce)
{
    test::TempDir dir;
    const auto path = dir.path() / "state" / "pending-notifications.json";
    fakes::RecordingLog log;
    GlibMainQueue queue(log);
    LockedStateFile appFile(path);
    const std::thread::id mainThread = std::this_thread::get_id();
    constexpr int kCount = 200;
    // One time for both deliveries: a claim never runs out here, however
    // slow a sanitizer makes the race (running out is a unit test's matter).
    const std::int64_t now = wallClockMilliseconds();

    int persisted = 0;
    int mineHere = 0;
    int answeredElsewhere = 0;
    std::atomic<int> mineThere{0};
    {
        ThreadWorkerPool worker(log, 1);
        PendingNotificationStore store(appFile, worker, queue, log, [now] { return now; });
        for (int i = 0; i < kCount; ++i) {
            store.add({fakes::notificationId(i), "标题", "正文", i}, [&](bool ok) {
                answeredElsewhere += std::this_thread::get_id() != mainThread;
                persisted += ok;
            });
        }
        ASSERT_TRUE(rig::waitUntil([&] { return persisted == kCount; }, std::chrono::seconds(30)));

        std::thread delivery([&] {
            LockedStateFile otherFile(path);
            for (int i = kCount - 1; i >= 0; --i) {
                PendingNotificationChanges changes;
                changes.claim.push_back(fakes::notificationId(i));
                changes.nowMs = now;
                const auto outcome = applyPendingNotificationChanges(otherFile, changes);
                if (outcome.written && outcome.claimed[0].has_value()) {
                    ++mineThere;
                    PendingNotificationChanges shown;  // shown: out of the store
                    shown.remove.push_back(fakes::notificationId(i));
                    applyPendingNotificationChanges(otherFile, shown);
                }
            }
        });
        int claimsAnswered = 0;
        for (int i = 0; i < kCount; ++i) {
            store.claim(fakes::notificationId(i), [&, i](PendingNotificationStore::Claim claim) {
                answeredElsewhere += std::this_thread::get_id() != mainThread;
                if (claim == PendingNotificationStore::Claim::Mine) {
                    ++mineHere;
                    store.settle(fakes::notificationId(i), true);
                }
                ++claimsAnswered;
            });
            if (i % 50 == 0)
                rig::spin(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(rig::waitUntil([&] { return claimsAnswered == kCount; }, std::chrono::seconds(30)));
        delivery.join();
        // What was shown here leaves the file with the store's next writes.
        ASSERT_TRUE(rig::waitUntil([&] {
            std::ifstream in(path);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const auto left = decodePendingNotifications(text);
            return left && left->empty();
        }, std::chrono::seconds(30)));
    }
    EXPECT_EQ(answeredElsewhere, 0);
    EXPECT_EQ(mineHere + mineThere, kCount);
    EXPECT_TRUE(log.warnings.empty());
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(decodePendingNotifications(text)->empty());
}

// A store that is no regular file (a FIFO, a link to a device) or that is
// larger than any store the app writes is left alone, and the reason said;
// a lock file that is no regular file, or a lock another process keeps,
// ends the change with a reason after a bounded wait. None of them holds
// the store's worker for good.
TEST(LockedStateFile, HostileStoresAreRefusedNotWaitedOn)
{
    enum class Outcome { Unreadable, Refused };
    const struct {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
        Outcome outcome;
    } cases[] = {
        {"fifo", [](const auto& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, Outcome::Unreadable},
        {"link to /dev/zero",
         [](const auto& path) { std::filesystem::create_symlink("/dev/zero", path); }, Outcome::Unreadable},
        {"larger than a store",
         [](const auto& path) {
             std::ofstream(path).close();
             std::filesystem::resize_file(path, LockedStateFile::kMaxBytes + 1);  // sparse: costs no disk
         },
         Outcome::Unreadable},
        {"lock file a fifo",
         [](const auto& path) { ASSERT_EQ(mkfifo((path.string() + ".lock").c_str(), 0600), 0); }, Outcome::Refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const auto path = dir.path() / "pending-notifications.json";
        c.make(path);
        LockedStateFile file(path);
        std::optional<SharedFileContents> seen;
        const auto problem = file.update([&](const SharedFileContents& contents) -> std::optional<std::string> {
            seen = contents;
            return std::nullopt;
        });
        if (c.outcome == Outcome::Refused) {
            EXPECT_TRUE(problem);
            EXPECT_FALSE(seen) << "nothing was read without the lock";
            continue;
        }
        EXPECT_FALSE(problem);
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->state, SharedFileContents::State::Unreadable);
        EXPECT_FALSE(seen->error.empty());
        EXPECT_TRUE(seen->text.empty());
    }

    // Another process keeps the lock: the change gives up, said why.
    test::TempDir dir;
    const auto path = dir.path() / "pending-notifications.json";
    LockedStateFile file(path);
    ASSERT_FALSE(file.update([](const SharedFileContents&) { return std::optional<std::string>("{}"); }));
    const int holder = open((path.string() + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    bool changed = false;
    const auto problem = file.update([&](const SharedFileContents&) {
        changed = true;
        return std::optional<std::string>();
    });
    close(holder);
    EXPECT_TRUE(problem);
    EXPECT_FALSE(changed);
}
