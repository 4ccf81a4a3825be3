#pragma once

#include <functional>

namespace qirelo {

// Runs tasks off the main thread. run() is safe from any thread; a task
// that throws is logged at warning level and the pool goes on.
class WorkerPool {
public:
    virtual ~WorkerPool() = default;
    virtual void run(std::function<void()> task) = 0;
};

}  // namespace qirelo
