#pragma once

#include "platform/main_queue.h"

namespace qirelo {

// Tasks run on the GLib default main context. Sources of one priority are
// dispatched in the order they were attached, which keeps post() FIFO.
class GlibMainQueue : public MainQueue {
public:
    void post(Task task) override;
    void postAfter(std::chrono::milliseconds delay, Task task) override;
};

}  // namespace qirelo
