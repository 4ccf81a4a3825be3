#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "base/log.h"
#include "base/main_queue.h"

typedef struct _GSource GSource;

namespace qirelo {

// Tasks run on the GLib default main context. post() appends to one queue
// under a lock (the hand-over between threads) and marks a single source
// ready; the source runs the tasks queued by then, oldest first, for a few
// milliseconds per main-loop iteration. Delays are GLib timeouts, which the
// queue keeps track of so that they go with it as queued tasks do. After a
// burst of tasks, once the queue is empty, free heap pages go back to the
// system. A task that throws is logged to `log` (see base/guarded.h).
// Made and destroyed on the main thread; post() and postAfter() from any.
class GlibMainQueue : public MainQueue {
public:
    explicit GlibMainQueue(Log& log);
    ~GlibMainQueue() override;  // tasks that have not run, delayed ones included, are dropped

    GlibMainQueue(const GlibMainQueue&) = delete;
    GlibMainQueue& operator=(const GlibMainQueue&) = delete;

    void post(Task task) override;
    void postAfter(std::chrono::milliseconds delay, Task task) override;

    struct Source;

private:
    Source* source_;
};

}  // namespace qirelo
