#pragma once

#include <chrono>
#include <functional>

namespace qirelo {

// The one way back onto the main thread. Tasks posted with post() run later
// on the main loop, one at a time, in the order they were posted, also when
// post() is called from the main thread itself. Both calls are safe from any
// thread. A task that throws is logged at warning level and the queue goes
// on (base/guarded.h). When the queue is destroyed, tasks that have not run
// are dropped without running: what they hold is released, nothing they
// would do happens. Whoever posts from another thread must stop before the
// queue goes.
class MainQueue {
public:
    using Task = std::function<void()>;

    virtual ~MainQueue() = default;
    virtual void post(Task task) = 0;
    virtual void postAfter(std::chrono::milliseconds delay, Task task) = 0;
};

}  // namespace qirelo
