/*
 * Runs posted tasks on the GLib default main context through one custom source, whose mutex and
 * deque are shared by posters and the dispatcher. post() queues a task and arms the source;
 * dispatchQueued() takes the whole queue and runs it in order. Delayed tasks bypass that queue and
 * get a timeout source of their own.
 */
#include "platform/linux/glib_main_queue.h"

#include <glib.h>

namespace qirelo {

struct GlibMainQueue::Source {
    GSource base;
    std::mutex* lock;
    std::deque<Task>* tasks;
};

namespace {

void runGuarded(const MainQueue::Task& task)
{
    try {
        task();
    } catch (...) {
        // A task must not take the main loop down with it.
    }
}

// The queue is emptied and the ready time cleared under one lock. Otherwise a post() landing
// between the two would lose its wake-up.
gboolean dispatchQueued(GSource* base, GSourceFunc, gpointer)
{
    auto* source = reinterpret_cast<GlibMainQueue::Source*>(base);
    std::deque<MainQueue::Task> ready;
    {
        std::lock_guard<std::mutex> guard(*source->lock);
        ready.swap(*source->tasks);
        g_source_set_ready_time(base, -1);
    }
    // Tasks posted while these run wait for the next dispatch.
    for (auto& task : ready)
        runGuarded(task);
    return G_SOURCE_CONTINUE;
}

void finalizeQueued(GSource* base)
{
    auto* source = reinterpret_cast<GlibMainQueue::Source*>(base);
    delete source->tasks;
    delete source->lock;
}

GSourceFuncs queueFuncs = {nullptr, nullptr, dispatchQueued, finalizeQueued, nullptr, nullptr};

gboolean runOnce(gpointer data)
{
    runGuarded(*static_cast<MainQueue::Task*>(data));
    return G_SOURCE_REMOVE;
}

void destroyTask(gpointer data)
{
    delete static_cast<MainQueue::Task*>(data);
}

}  // namespace

GlibMainQueue::GlibMainQueue()
{
    GSource* base = g_source_new(&queueFuncs, sizeof(Source));
    source_ = reinterpret_cast<Source*>(base);
    source_->lock = new std::mutex;
    source_->tasks = new std::deque<Task>;
    g_source_set_priority(base, G_PRIORITY_DEFAULT);
    g_source_set_name(base, "QireloAI main queue");
    g_source_attach(base, nullptr);
}

GlibMainQueue::~GlibMainQueue()
{
    g_source_destroy(&source_->base);
    g_source_unref(&source_->base);
}

void GlibMainQueue::post(Task task)
{
    std::lock_guard<std::mutex> guard(*source_->lock);
    source_->tasks->push_back(std::move(task));
    // Only the first task of a batch arms the source; the dispatch it triggers takes the later
    // ones too.
    if (source_->tasks->size() == 1)
        g_source_set_ready_time(&source_->base, 0);
}

void GlibMainQueue::postAfter(std::chrono::milliseconds delay, Task task)
{
    const auto ms = delay.count() < 0 ? 0 : static_cast<guint>(delay.count());
    // destroyTask frees the heap copy when the source goes, whether or not the timer fired.
    g_timeout_add_full(G_PRIORITY_DEFAULT, ms, runOnce, new Task(std::move(task)), destroyTask);
}

}  // namespace qirelo
