// Delayed notifications and their store: what a burst of 10,000 costs the
// store (writes, time until every one is answered, size on disk), what
// taking up such a store costs the main thread at the next start, and
// whether the app starts any slower with one.
//
//   notification_store_bench APP [RUNS]
//
// Run it on a display (scripts/desktop-rig does one).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <glib.h>

#include "glib/glib_main_queue.h"
#include "glib/locked_state_file.h"
#include "base/thread_worker_pool.h"
#include "process_probe.h"
#include "notifications/delayed_notification_center.h"
#include "notifications/pending_notification_store.h"

namespace fs = std::filesystem;
using namespace qirelo;
using namespace qirelo::bench;

namespace {

// The size of the burst, and also the number of answers the first spinUntil in main waits for, so
// both follow when it changes.
constexpr int kCount = 10000;

// Passes each update on to a real LockedStateFile, so the measured times include the file's own
// work and not just the counting.
class CountingFile : public SharedStateFile {
public:
    explicit CountingFile(fs::path path) : file_(std::move(path)) {}
    std::optional<std::string> update(
        const std::function<std::optional<std::string>(const SharedFileContents&)>& change) override
    {
        // Counted before the call is forwarded, so an update whose change returns nullopt counts
        // as well.
        ++updates;
        return file_.update(change);
    }
    int updates = 0;  // worker thread, read after it has finished

private:
    LockedStateFile file_;
};

// Grants at once and shows nothing: the store's cost alone.
class SilentDesktop : public NotificationCenter {
public:
    void requestAuthorization(AuthorizationHandler handler) override { handler(true, std::nullopt); }
    void add(const NotificationRequest&, std::function<void(std::optional<std::string>)> handler) override
    {
        // The answer comes inside add itself, before it returns, so no waiting on a desktop enters
        // the timings.
        handler(std::nullopt);
    }
    std::string newIdentifier() override
    {
        // GLib allocates this string and the caller must free it, so the text is copied before
        // g_free.
        gchar* id = g_uuid_string_random();
        std::string text(id);
        g_free(id);
        return text;
    }
};

// Drops every wakeup, so that arming timers does not also register anything outside this process.
class NoWakeups : public NotificationWakeups {
public:
    void schedule(const PendingNotification&) override {}
};

class QuietLog : public Log {
public:
    void write(std::string_view) override {}
    // Warnings go to standard error, apart from the results on standard output. A string_view need
    // not end in a null byte, hence the explicit length.
    void warn(std::string_view message) override { fprintf(stderr, "warning: %.*s\n", int(message.size()), message.data()); }
    void debug(std::string_view) override {}
};

// Blocks in the default main context until something is dispatched, then asks done again. Whatever
// makes done true must therefore arrive through that context, since there is no timeout. Returns
// at once if done already holds.
void spinUntil(const std::function<bool()>& done)
{
    while (!done())
        g_main_context_iteration(nullptr, TRUE);
}

fs::path makeTempDir()
{
    // mkdtemp writes the final name over the X characters, so it needs a writable buffer; the
    // returned path copies the name before the buffer goes away.
    std::string pattern = (fs::temp_directory_path() / "qirelo-bench-XXXXXX").string();
    return mkdtemp(pattern.data());
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: notification_store_bench APP [RUNS]\n");
        return 2;
    }
    const std::string app = argv[1];
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    const fs::path dir = makeTempDir();
    // Lies under dir/state, the folder the app is later given as XDG_STATE_HOME.
    const fs::path storePath = dir / "state" / "ai.qirelo.Desktop" / "pending-notifications.json";

    QuietLog log;
    GlibMainQueue queue(log);
    SilentDesktop desktop;
    NoWakeups wakeups;
    {
        // Declaration order matters: destruction runs in reverse, so both centers go before their
        // stores, and the stores before the worker and the file they refer to. The block ends
        // before the app is started, so this process no longer holds the store by then.
        CountingFile file(storePath);
        ThreadWorkerPool worker(log, 1);
        PendingNotificationStore store(file, worker, queue, log);
        DelayedNotificationCenter center(desktop, store, wakeups, queue);

        int answered = 0;
        const auto start = Clock::now();
        // The main loop does not turn while these calls are made, so anything posted to it waits
        // for spinUntil below. The delays run from 3600 to 13599, all different.
        for (int i = 0; i < kCount; ++i)
            center.add({desktop.newIdentifier(), "提醒 " + std::to_string(i), "正文", 3600.0 + i},
                       [&](std::optional<std::string>) { ++answered; });
        spinUntil([&] { return answered == kCount; });
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        printf("%d delayed notifications: all answered after %.3f s, %d store writes, store %.2f MiB\n", kCount, took,
               file.updates, fs::file_size(storePath) / 1048576.0);

        // The next start's restore: one read on the worker, then the timers
        // armed on the main thread.
        PendingNotificationStore nextStore(file, worker, queue, log);
        DelayedNotificationCenter nextCenter(desktop, nextStore, wakeups, queue);
        const auto armStart = Clock::now();
        nextCenter.restorePending();
        bool armed = false;
        // The list is asked for after the restore, and its answer ends the timing. That covers the
        // arming only as long as the store answers in the order it was asked.
        nextStore.list([&](std::vector<PendingNotification>) { armed = true; });
        spinUntil([&] { return armed; });
        printf("next start: store read and %d timers armed after %.3f s\n", kCount,
               std::chrono::duration<double>(Clock::now() - armStart).count());
    }

    // The app's start with an empty state folder and with that store in it.
    const fs::path emptyState = dir / "empty-state";
    fs::create_directories(emptyState);
    // Replaces the variable instead of adding a second entry, as a lookup may find the first of
    // two. The equals sign in the prefix keeps longer names that merely start the same way.
    auto environmentWith = [](const fs::path& stateHome) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            if (std::string(*e).rfind("XDG_STATE_HOME=", 0) != 0)
                env.emplace_back(*e);
        }
        env.push_back("XDG_STATE_HOME=" + stateHome.string());
        return env;
    };
    const auto emptyEnv = environmentWith(emptyState);
    const auto storeEnv = environmentWith(dir / "state");
    // The result points into the strings of env, so emptyEnv and storeEnv must stay alive and
    // unchanged until the last run. The closing null pointer marks the end for posix_spawn.
    auto pointers = [](const std::vector<std::string>& env) {
        std::vector<char*> p;
        for (const auto& e : env)
            p.push_back(const_cast<char*>(e.c_str()));
        p.push_back(nullptr);
        return p;
    };
    auto emptyPtrs = pointers(emptyEnv);
    auto storePtrs = pointers(storeEnv);
    std::vector<double> emptyTime, storeTime, emptyMem, storeMem;
    // Round -1 warms the caches and is thrown away: with 5 runs the app starts twelve times and
    // ten starts are counted. Alternating the two cases spreads any drift of the machine over
    // both.
    for (int i = -1; i < runs; ++i) {
        const auto a = runOnce({app}, "已注入 window.VXN_NATIVE", emptyPtrs.data());
        const auto b = runOnce({app}, "已注入 window.VXN_NATIVE", storePtrs.data());
        if (!a || !b)
            return 1;
        if (i < 0)
            continue;
        emptyTime.push_back(a->seconds);
        storeTime.push_back(b->seconds);
        emptyMem.push_back(a->peakMiB);
        storeMem.push_back(b->peakMiB);
    }
    printf("app start, %d runs each   exec to page loaded: empty %.3f s, with the store %.3f s (ratio %.3f)\n", runs,
           median(emptyTime), median(storeTime), median(storeTime) / median(emptyTime));
    printf("                           peak memory (PSS):   empty %.1f MiB, with the store %.1f MiB (ratio %.3f)\n",
           median(emptyMem), median(storeMem), median(storeMem) / median(emptyMem));
    std::error_code ec;
    // With an error code, a failed clean-up neither throws nor changes the exit status.
    fs::remove_all(dir, ec);
    return 0;
}
