#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/worker_pool.h"

namespace qirelo {

// Worker threads (two unless told otherwise; one keeps tasks in order),
// started when the first tasks arrive. Tasks are handed over through one
// queue under a lock, oldest first; one that throws is logged to `log` (see
// base/guarded.h) and its thread goes on.
class ThreadWorkerPool : public WorkerPool {
public:
    explicit ThreadWorkerPool(Log& log, size_t threads = 2) : log_(log), maxThreads_(threads) {}
    ~ThreadWorkerPool() override;  // runs the tasks already queued, then joins

    ThreadWorkerPool(const ThreadWorkerPool&) = delete;
    ThreadWorkerPool& operator=(const ThreadWorkerPool&) = delete;

    // Any thread.
    void run(std::function<void()> task) override;

private:
    void work();

    Log& log_;
    const size_t maxThreads_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;  // under lock_
    size_t idle_ = 0;                          // under lock_
    bool stopping_ = false;                    // under lock_
    std::vector<std::thread> threads_;         // under lock_
};

}  // namespace qirelo
