#include "platform/linux/glib_main_queue.h"

#include <glib.h>

namespace qirelo {
namespace {

gboolean runOnce(gpointer data)
{
    auto* task = static_cast<MainQueue::Task*>(data);
    try {
        (*task)();
    } catch (...) {
        // A task must not take the main loop down with it.
    }
    return G_SOURCE_REMOVE;
}

void destroyTask(gpointer data)
{
    delete static_cast<MainQueue::Task*>(data);
}

}  // namespace

void GlibMainQueue::post(Task task)
{
    g_idle_add_full(G_PRIORITY_DEFAULT, runOnce, new Task(std::move(task)), destroyTask);
}

void GlibMainQueue::postAfter(std::chrono::milliseconds delay, Task task)
{
    const auto ms = delay.count() < 0 ? 0 : static_cast<guint>(delay.count());
    g_timeout_add_full(G_PRIORITY_DEFAULT, ms, runOnce, new Task(std::move(task)), destroyTask);
}

}  // namespace qirelo
