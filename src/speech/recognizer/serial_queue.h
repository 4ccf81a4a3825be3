#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "base/guarded.h"
#include "base/log.h"
#include "base/main_queue.h"

namespace qirelo {

// The main queue of the recogniser process: tasks run one at a time on the
// thread that calls run(), until quit(). post() and postAfter() from any
// thread; tasks left when run() returns are dropped with the queue.
class SerialQueue : public MainQueue {
public:
    explicit SerialQueue(Log& log) : log_(log) {}

    void post(Task task) override
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            ready_.push_back(std::move(task));
        }
        wake_.notify_one();
    }

    void postAfter(std::chrono::milliseconds delay, Task task) override
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            timed_.emplace(Clock::now() + delay, std::move(task));
        }
        wake_.notify_one();
    }

    void quit()
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            quit_ = true;
        }
        wake_.notify_one();
    }

    void run()
    {
        std::unique_lock<std::mutex> guard(lock_);
        while (!quit_) {
            while (!timed_.empty() && timed_.begin()->first <= Clock::now()) {
                ready_.push_back(std::move(timed_.begin()->second));
                timed_.erase(timed_.begin());
            }
            if (ready_.empty()) {
                if (timed_.empty())
                    wake_.wait(guard);
                else
                    wake_.wait_until(guard, timed_.begin()->first);
                continue;
            }
            Task task = std::move(ready_.front());
            ready_.pop_front();
            guard.unlock();
            runGuarded(log_, "recogniser task", task);
            task = nullptr;
            guard.lock();
        }
    }

private:
    using Clock = std::chrono::steady_clock;
    Log& log_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<Task> ready_;
    std::multimap<Clock::time_point, Task> timed_;
    bool quit_ = false;
};

}  // namespace qirelo
