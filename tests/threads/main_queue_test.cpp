/*
 * Checks the main queue against a running GLib loop: order, delays, teardown, throwing tasks and
 * fairness to other sources. Tasks run only while the test turns the loop through the rig's
 * waitUntil or spin, so whatever happens between a post and such a call shows what posting alone
 * does. The tasks write to locals of the test, so the waits also keep those locals in scope until
 * the expected tasks have run.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "integration/desktop_rig.h"
#include "fakes/fakes.h"
#include "glib/glib_main_queue.h"

using namespace qirelo;

TEST(GlibMainQueue, KeepsTheOrderOfEachThreadAndNeverRunsInline)
{
    fakes::RecordingLog log;
    GlibMainQueue queue(log);
    constexpr int kThreads = 4;
    constexpr int kPerThread = 1000;
    // Sized before the threads start and filled only by tasks on the main thread, so it needs no
    // lock.
    std::vector<std::vector<int>> seen(kThreads);
    const auto mainThread = std::this_thread::get_id();
    std::atomic<int> offMain{0};

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                queue.post([&, t, i] {
                    if (std::this_thread::get_id() != mainThread)
                        ++offMain;
                    seen[t].push_back(i);
                });
            }
        });
    }
    for (auto& thread : threads)
        thread.join();

    bool ranInline = false;
    // Posted after every thread has been joined, so it stands behind their 4 × 1000 tasks; once it
    // has run, they have all run too.
    queue.post([&] { ranInline = true; });
    EXPECT_FALSE(ranInline);

    ASSERT_TRUE(rig::waitUntil([&] { return ranInline; }));
    EXPECT_EQ(offMain.load(), 0);
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<size_t>(kPerThread));
        for (int i = 0; i < kPerThread; ++i)
            ASSERT_EQ(seen[t][i], i);
    }
}

TEST(GlibMainQueue, DelayedTasksWaitTheirTurn)
{
    fakes::RecordingLog log;
    GlibMainQueue queue(log);
    std::vector<int> order;
    // Taken before the delayed post, so the measured time can't come out shorter than the delay
    // itself.
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration delayedAfter{};
    // Posted first but due last: order must end as 1, 2, not in the order of posting.
    queue.postAfter(std::chrono::milliseconds(200), [&] {
        order.push_back(2);
        delayedAfter = std::chrono::steady_clock::now() - start;
    });
    queue.post([&] { order.push_back(1); });
    ASSERT_TRUE(rig::waitUntil([&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_GE(delayedAfter, std::chrono::milliseconds(200));
}

// A queue that goes takes its delayed tasks with it, posted from the main
// thread or another: they never run, and what they hold is released at once.
TEST(GlibMainQueue, DelayedTasksGoWithTheQueue)
{
    fakes::RecordingLog log;
    std::atomic<int> ran{0};
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = held;
    {
        GlibMainQueue queue(log);
        queue.postAfter(std::chrono::milliseconds(20), [&ran, held] { ++ran; });
        // Even with no delay this task can't run yet, because the loop isn't turned before the
        // queue goes.
        std::thread([&] { queue.postAfter(std::chrono::milliseconds(0), [&ran, held] { ++ran; }); }).join();
        queue.postAfter(std::chrono::hours(1), [&ran, held] { ++ran; });
        // Drops the test's own reference, leaving the tasks' copies as the only owners; watch then
        // expires only if all three tasks are destroyed.
        held.reset();
    }
    EXPECT_TRUE(watch.expired()) << "a delayed task still holds what it captured";
    // Long enough for the 0 and 20 ms tasks to have come due; the one-hour task is covered by
    // watch alone.
    rig::spin(std::chrono::milliseconds(100));
    EXPECT_EQ(ran.load(), 0);
}

// A throwing task, posted or delayed, is logged with what it threw and the
// tasks after it still run.
TEST(GlibMainQueue, AThrowingTaskIsLoggedAndDoesNotStopTheQueue)
{
    fakes::RecordingLog log;
    GlibMainQueue queue(log);
    bool after = false;
    queue.post([] { throw std::runtime_error("boom"); });
    queue.postAfter(std::chrono::milliseconds(1), [] { throw std::runtime_error("later"); });
    // Due well after both throwing tasks, so its run tells that the queue got past them and both
    // warnings are in.
    queue.postAfter(std::chrono::milliseconds(20), [&] { after = true; });
    EXPECT_TRUE(rig::waitUntil([&] { return after; }));
    ASSERT_EQ(log.warnings.size(), 2u);
    EXPECT_NE(log.warnings[0].find("boom"), std::string::npos) << log.warnings[0];
    EXPECT_NE(log.warnings[1].find("later"), std::string::npos) << log.warnings[1];
}

// A long queue of slow tasks is run a slice at a time: other sources of the
// main loop get their turn in between, and the order is kept, tasks posted
// while the queue drains included.
TEST(GlibMainQueue, ALongQueueLetsTheRestOfTheLoopRun)
{
    fakes::RecordingLog log;
    GlibMainQueue queue(log);
    constexpr int kTasks = 200;
    std::vector<int> order;
    for (int i = 0; i < kTasks; ++i) {
        queue.post([&, i] {
            order.push_back(i);
            // Posted while tasks 11 to 199 still wait, so its number, 200, must land at the very
            // end.
            if (i == 10)
                queue.post([&] { order.push_back(kTasks); });
            // Makes the whole queue take at least 200 × 0.5 ms = 100 ms, many times the timer's 1
            // ms interval.
            g_usleep(500);
        });
    }
    // Carries the state through the callback's data pointer, since a lambda with captures can't
    // become the plain function pointer GLib takes.
    struct Seen {
        std::vector<int>* order;
        std::vector<size_t> at;
    } seen{&order, {}};
    const guint other = g_timeout_add_full(
        G_PRIORITY_DEFAULT, 1,
        [](gpointer data) -> gboolean {
            auto* s = static_cast<Seen*>(data);
            s->at.push_back(s->order->size());
            return G_SOURCE_CONTINUE;
        },
        &seen, nullptr);

    ASSERT_TRUE(rig::waitUntil([&] { return order.size() == kTasks + 1; }));
    g_source_remove(other);
    for (int i = 0; i <= kTasks; ++i)
        ASSERT_EQ(order[i], i);
    // A tick that saw 0 tasks came before the queue, one that saw 200 or more came after the slow
    // ones; only a count such as 40 proves a turn in between.
    const bool ranInBetween = std::any_of(seen.at.begin(), seen.at.end(),
                                          [](size_t n) { return n > 0 && n < kTasks; });
    EXPECT_TRUE(ranInBetween) << "the timer only ran before or after the whole queue";
}
