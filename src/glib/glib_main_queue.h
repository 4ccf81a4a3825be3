#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "base/main_queue.h"

typedef struct _GSource GSource;

namespace qirelo {

// Tasks run on the GLib default main context. post() appends to one queue
// under a lock (the hand-over between threads) and marks a single source
// ready; the source runs the tasks queued by then, oldest first, for a few
// milliseconds per main-loop iteration. Delays are GLib timeouts. After a
// burst of tasks, once the queue is empty, free heap pages go back to the
// system.
class GlibMainQueue : public MainQueue {
public:
    GlibMainQueue();
    ~GlibMainQueue() override;

    GlibMainQueue(const GlibMainQueue&) = delete;
    GlibMainQueue& operator=(const GlibMainQueue&) = delete;

    void post(Task task) override;
    void postAfter(std::chrono::milliseconds delay, Task task) override;

    struct Source;

private:
    Source* source_;
};

}  // namespace qirelo
