#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "base/thread_worker_pool.h"
#include "fakes/fakes.h"

using namespace qirelo;

// Tasks given from several threads all run, off those threads, on at most
// two workers, even when some throw (each throw is logged); the pool's end
// waits for them.
TEST(ThreadWorkerPool, RunsEveryTaskBeforeItGoes)
{
    std::atomic<int> ran{0};
    std::mutex seenLock;
    std::set<std::thread::id> workers;
    std::vector<std::thread::id> givers;
    fakes::RecordingLog log;
    {
        ThreadWorkerPool pool(log);
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 200; ++i) {
                    pool.run([&, i] {
                        {
                            std::lock_guard<std::mutex> guard(seenLock);
                            workers.insert(std::this_thread::get_id());
                        }
                        ++ran;
                        if (i % 50 == 0)
                            throw std::runtime_error("task failed");
                    });
                }
            });
            givers.push_back(threads.back().get_id());
        }
        for (auto& thread : threads)
            thread.join();
        // A task that queues another while the pool is going away.
        pool.run([&] { pool.run([&] { ++ran; }); });
    }
    EXPECT_EQ(ran.load(), 601);
    ASSERT_EQ(log.warnings.size(), 12u);
    EXPECT_NE(log.warnings.front().find("task failed"), std::string::npos) << log.warnings.front();
    EXPECT_LE(workers.size(), 2u);
    EXPECT_FALSE(workers.count(std::this_thread::get_id()));
    for (const auto& giver : givers)
        EXPECT_FALSE(workers.count(giver));
}
