#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/images.h"

namespace qirelo {

// Two worker threads, started when the first tasks arrive. Tasks are handed
// over through one queue under a lock, oldest first.
class ThreadWorkerPool : public WorkerPool {
public:
    ThreadWorkerPool() = default;
    ~ThreadWorkerPool() override;  // runs the tasks already queued, then joins

    ThreadWorkerPool(const ThreadWorkerPool&) = delete;
    ThreadWorkerPool& operator=(const ThreadWorkerPool&) = delete;

    // Any thread.
    void run(std::function<void()> task) override;

private:
    static constexpr size_t kThreads = 2;

    void work();

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;  // under lock_
    size_t idle_ = 0;                          // under lock_
    bool stopping_ = false;                    // under lock_
    std::vector<std::thread> threads_;         // under lock_
};

}  // namespace qirelo
