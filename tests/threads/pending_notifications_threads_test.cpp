#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "fakes/fakes.h"
#include "integration/desktop_rig.h"
#include "glib/glib_main_queue.h"
#include "glib/locked_state_file.h"
#include "base/thread_worker_pool.h"
#include "notifications/delayed_notification_center.h"
#include "notifications/pending_notification_store.h"
#include "unit/temp_dir.h"

using namespace qirelo;

namespace {

std::string idOf(int i)
{
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    return id;
}

}  // namespace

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
    constexpr int kCount = 400;

    int persisted = 0;
    int mineHere = 0;
    int answeredElsewhere = 0;
    std::atomic<int> mineThere{0};
    {
        ThreadWorkerPool worker(log, 1);
        PendingNotificationStore store(appFile, worker, queue, log);
        for (int i = 0; i < kCount; ++i) {
            store.add({idOf(i), "标题", "正文", i}, [&](bool ok) {
                answeredElsewhere += std::this_thread::get_id() != mainThread;
                persisted += ok;
            });
        }
        ASSERT_TRUE(rig::waitUntil([&] { return persisted == kCount; }, std::chrono::seconds(30)));

        std::thread delivery([&] {
            LockedStateFile otherFile(path);
            for (int i = kCount - 1; i >= 0; --i) {
                PendingNotificationChanges changes;
                changes.claim.push_back(idOf(i));
                const auto outcome = applyPendingNotificationChanges(otherFile, changes);
                mineThere += outcome.written && outcome.claimed[0].has_value();
            }
        });
        int claimsAnswered = 0;
        for (int i = 0; i < kCount; ++i) {
            store.claim(idOf(i), [&](bool mine) {
                answeredElsewhere += std::this_thread::get_id() != mainThread;
                mineHere += mine;
                ++claimsAnswered;
            });
            if (i % 50 == 0)
                rig::spin(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(rig::waitUntil([&] { return claimsAnswered == kCount; }, std::chrono::seconds(30)));
        delivery.join();
    }
    EXPECT_EQ(answeredElsewhere, 0);
    EXPECT_EQ(mineHere + mineThere, kCount);
    EXPECT_TRUE(log.warnings.empty());
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(decodePendingNotifications(text)->empty());
}
