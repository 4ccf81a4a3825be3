/*
 * Tasks go into one locked deque that worker threads drain, each looping in work() and sleeping on
 * wake_ until a task or the stop flag appears. run() may start another thread as it queues. The
 * destructor sets the flag and joins the threads, which leave only once the queue is empty.
 */
#include "base/thread_worker_pool.h"

#include "base/guarded.h"

namespace qirelo {

ThreadWorkerPool::~ThreadWorkerPool()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
        // Taken out so that the joins run without lock_, which a worker needs to finish.
        threads.swap(threads_);
    }
    wake_.notify_all();
    for (auto& thread : threads)
        thread.join();
}

void ThreadWorkerPool::run(std::function<void()> task)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        tasks_.push_back(std::move(task));
        // With one idle worker, a second queued task starts another thread, up to maxThreads_.
        if (!stopping_ && idle_ < tasks_.size() && threads_.size() < maxThreads_)
            threads_.emplace_back([this] { work(); });
    }
    wake_.notify_one();
}

// Worker thread.
void ThreadWorkerPool::work()
{
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        ++idle_;
        wake_.wait(guard, [this] { return stopping_ || !tasks_.empty(); });
        --idle_;
        if (tasks_.empty())
            return;  // stopping, and nothing left to do
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        guard.unlock();
        runGuarded(log_, "后台任务", task);
        task = nullptr;  // what it holds goes now, off the lock
        guard.lock();
    }
}

}  // namespace qirelo
