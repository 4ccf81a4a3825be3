#include "glib/glib_main_queue.h"

#include <algorithm>
#include <unordered_set>

#include <glib.h>
#include <malloc.h>

#include "base/guarded.h"

namespace qirelo {

struct GlibMainQueue::Source {
    GSource base;
    Log* log;
    std::mutex* lock;
    std::deque<Task>* tasks;    // posted from any thread, under the lock
    std::deque<Task>* running;  // taken by the main thread, run oldest first
    // The timeouts of postAfter() that have not fired, each with a reference
    // of its own, under the lock: the queue destroys them when it goes.
    std::unordered_set<GSource*>* timers;
    size_t ranSinceTrim;        // main thread
    guint trimTimer;            // main thread
};

namespace {

// How long one dispatch may run tasks before input, drawing and timers get
// their turn. A flood of replies is then spread over several iterations of
// the main loop instead of stalling it.
constexpr gint64 kSliceMicroseconds = 5000;

// A burst of tasks (a flood of replies) leaves the heap full of small free
// blocks that malloc keeps. Once the burst is over the free pages go back
// to the system.
constexpr size_t kBurstTasks = 1000;
constexpr guint kTrimDelayMilliseconds = 250;

gboolean trimHeap(gpointer data)
{
    auto* source = static_cast<GlibMainQueue::Source*>(data);
    source->trimTimer = 0;
    source->ranSinceTrim = 0;
    malloc_trim(0);
    return G_SOURCE_REMOVE;
}

gboolean dispatchQueued(GSource* base, GSourceFunc, gpointer)
{
    auto* source = reinterpret_cast<GlibMainQueue::Source*>(base);
    auto& running = *source->running;
    if (running.empty()) {
        std::lock_guard<std::mutex> guard(*source->lock);
        running.swap(*source->tasks);
        g_source_set_ready_time(base, -1);
    }
    // Tasks posted while these run wait for a later dispatch; so do the
    // ones left when the slice is used up, ahead of anything newer.
    const gint64 deadline = g_get_monotonic_time() + kSliceMicroseconds;
    while (!running.empty()) {
        MainQueue::Task task = std::move(running.front());
        running.pop_front();
        runGuarded(*source->log, "主线程任务", task);
        ++source->ranSinceTrim;
        if (!running.empty() && g_get_monotonic_time() >= deadline) {
            g_source_set_ready_time(base, 0);
            break;
        }
    }
    if (running.empty() && source->ranSinceTrim >= kBurstTasks) {
        if (source->trimTimer)
            g_source_remove(source->trimTimer);
        source->trimTimer = g_timeout_add_full(G_PRIORITY_LOW, kTrimDelayMilliseconds, trimHeap, source, nullptr);
    }
    return G_SOURCE_CONTINUE;
}

void finalizeQueued(GSource* base)
{
    auto* source = reinterpret_cast<GlibMainQueue::Source*>(base);
    delete source->timers;
    delete source->running;
    delete source->tasks;
    delete source->lock;
}

GSourceFuncs queueFuncs = {nullptr, nullptr, dispatchQueued, finalizeQueued, nullptr, nullptr};

// A task posted with a delay, its timeout, and the queue it belongs to.
struct DelayedTask {
    MainQueue::Task task;
    GlibMainQueue::Source* queue;
    GSource* timer;
};

gboolean runOnce(gpointer data)
{
    auto* delayed = static_cast<DelayedTask*>(data);
    // Fired: no longer the queue's to destroy. The context holds the timeout
    // while it dispatches.
    {
        std::lock_guard<std::mutex> guard(*delayed->queue->lock);
        delayed->queue->timers->erase(delayed->timer);
    }
    g_source_unref(delayed->timer);
    runGuarded(*delayed->queue->log, "主线程定时任务", delayed->task);
    return G_SOURCE_REMOVE;
}

void destroyTask(gpointer data)
{
    delete static_cast<DelayedTask*>(data);
}

}  // namespace

GlibMainQueue::GlibMainQueue(Log& log)
{
    GSource* base = g_source_new(&queueFuncs, sizeof(Source));
    source_ = reinterpret_cast<Source*>(base);
    source_->log = &log;
    source_->lock = new std::mutex;
    source_->tasks = new std::deque<Task>;
    source_->running = new std::deque<Task>;
    source_->timers = new std::unordered_set<GSource*>;
    source_->ranSinceTrim = 0;
    source_->trimTimer = 0;
    g_source_set_priority(base, G_PRIORITY_DEFAULT);
    g_source_set_name(base, "QireloAI main queue");
    g_source_attach(base, nullptr);
}

GlibMainQueue::~GlibMainQueue()
{
    // Delayed tasks that have not run go with the queue, as posted ones do.
    std::unordered_set<GSource*> timers;
    {
        std::lock_guard<std::mutex> guard(*source_->lock);
        timers.swap(*source_->timers);
    }
    for (GSource* timer : timers) {
        g_source_destroy(timer);
        g_source_unref(timer);
    }
    if (source_->trimTimer)
        g_source_remove(source_->trimTimer);
    g_source_destroy(&source_->base);
    g_source_unref(&source_->base);
}

void GlibMainQueue::post(Task task)
{
    std::lock_guard<std::mutex> guard(*source_->lock);
    source_->tasks->push_back(std::move(task));
    if (source_->tasks->size() == 1)
        g_source_set_ready_time(&source_->base, 0);
}

void GlibMainQueue::postAfter(std::chrono::milliseconds delay, Task task)
{
    const auto ms = static_cast<guint>(std::clamp<std::chrono::milliseconds::rep>(delay.count(), 0, G_MAXUINT));
    GSource* timer = g_timeout_source_new(ms);
    g_source_set_priority(timer, G_PRIORITY_DEFAULT);
    g_source_set_callback(timer, runOnce, new DelayedTask{std::move(task), source_, timer}, destroyTask);
    {
        std::lock_guard<std::mutex> guard(*source_->lock);
        source_->timers->insert(timer);  // our reference, until it fires or the queue goes
    }
    g_source_attach(timer, nullptr);
}

}  // namespace qirelo
