// Start-up of the app against the floor of a minimal WebKitGTK program with
// the same features (a GtkApplication with a menu bar, the page through a
// custom scheme, website data kept in folders): from exec to the page's
// first script, and to the first frame of the page painted, and the peak
// memory (PSS, summed over the program and its web processes).
//
// Both show one copy of the bundled page, with a first script added that
// fetches a marker file at once and another after the first painted frame
// (two animation frames); the bench sees the files opened through inotify.
// Two rows: a first start (empty cache and data folders each run) and a
// warm start (the same folders every run). The programs run alternately;
// medians and ratios are printed.
//
//   startup_bench BUILD-DIR [RUNS]
//
// Run it on a display (scripts/desktop-rig does one).

#include <sys/inotify.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "process_probe.h"

namespace fs = std::filesystem;
using namespace qirelo::bench;

namespace {

struct Times {
    double script;
    double paint;
    double peakMiB;
};

constexpr const char* kMarkers =
    "<script>fetch('bench-script.txt');"
    "requestAnimationFrame(() => requestAnimationFrame(() => fetch('bench-painted.txt')));</script>";

// A relocatable copy of the app whose page carries the markers.
fs::path makeTree(const fs::path& build, const fs::path& root)
{
    const auto options = fs::copy_options::recursive | fs::copy_options::overwrite_existing;
    fs::create_directories(root / "bin");
    fs::copy(build / "bin" / "qireloai", root / "bin" / "qireloai", options);
    fs::copy(build / "lib", root / "lib", options);
    const fs::path www = root / "share" / "qireloai" / "www";
    fs::create_directories(www);
    fs::copy(build / "share" / "qireloai" / "www", www, options);
    std::ifstream in(www / "index.html");
    std::stringstream page;
    page << in.rdbuf();
    std::string html = page.str();
    const auto head = html.find("<head>");
    html.insert(head == std::string::npos ? 0 : head + 6, kMarkers);
    std::ofstream(www / "index.html") << html;
    std::ofstream(www / "bench-script.txt") << "script\n";
    std::ofstream(www / "bench-painted.txt") << "painted\n";
    return www;
}

std::vector<std::string> environmentWith(const std::map<std::string, std::string>& overrides)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (!overrides.count(entry.substr(0, entry.find('='))))
            env.push_back(entry);
    }
    for (const auto& [key, value] : overrides)
        env.push_back(key + "=" + value);
    return env;
}

std::optional<Times> runOnce(const std::vector<std::string>& argv, const std::vector<std::string>& envStrings,
                             const fs::path& www)
{
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    const int scriptWatch = inotify_add_watch(watch, (www / "bench-script.txt").c_str(), IN_OPEN);
    const int paintWatch = inotify_add_watch(watch, (www / "bench-painted.txt").c_str(), IN_OPEN);
    std::vector<char*> args, env;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : envStrings)
        env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data()) != 0)
        return std::nullopt;
    posix_spawn_file_actions_destroy(&actions);

    std::optional<double> script, paint;
    double peak = 0;
    const auto deadline = start + std::chrono::seconds(60);
    std::optional<Clock::time_point> stopAt;
    while (Clock::now() < deadline && (!stopAt || Clock::now() < *stopAt)) {
        pollfd fd{watch, POLLIN, 0};
        if (poll(&fd, 1, 5) > 0) {
            alignas(inotify_event) char buffer[4096];
            const ssize_t n = read(watch, buffer, sizeof buffer);
            const double now = std::chrono::duration<double>(Clock::now() - start).count();
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->wd == scriptWatch && !script)
                    script = now;
                if (event->wd == paintWatch && !paint) {
                    paint = now;
                    stopAt = Clock::now() + std::chrono::seconds(1);  // long enough to see the peak
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        peak = std::max(peak, treePssMiB(pid));
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    close(watch);
    if (!script || !paint) {
        fprintf(stderr, "%s never showed the page\n", argv[0].c_str());
        return std::nullopt;
    }
    return Times{*script, *paint, peak};
}

struct Row {
    std::vector<double> script, paint, memory;
    void add(const Times& t)
    {
        script.push_back(t.script);
        paint.push_back(t.paint);
        memory.push_back(t.peakMiB);
    }
};

void print(const char* title, const Row& app, const Row& floor)
{
    printf("%s\n", title);
    const auto line = [](const char* what, const std::vector<double>& a, const std::vector<double>& f, const char* unit) {
        printf("  %-22s app %8.3f %s  floor %8.3f %s  ratio %.3f\n", what, median(a), unit, median(f), unit,
               median(a) / median(f));
    };
    line("exec to first script", app.script, floor.script, "s  ");
    line("exec to first paint", app.paint, floor.paint, "s  ");
    line("peak memory (PSS)", app.memory, floor.memory, "MiB");
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: startup_bench BUILD-DIR [RUNS]\n");
        return 2;
    }
    const fs::path build = fs::canonical(argv[1]);
    const int runs = argc > 2 ? std::atoi(argv[2]) : 10;
    char pattern[] = "/tmp/qirelo-startup-XXXXXX";
    const fs::path work = mkdtemp(pattern);
    const fs::path www = makeTree(build, work / "tree");
    const std::string app = (work / "tree" / "bin" / "qireloai").string();
    const std::string minimal = (build / "bin" / "minimal_webkit").string();

    auto folders = [&](const fs::path& home) {
        fs::create_directories(home);
        return environmentWith({{"XDG_DATA_HOME", (home / "data").string()},
                                {"XDG_CACHE_HOME", (home / "cache").string()},
                                {"XDG_STATE_HOME", (home / "state").string()}});
    };
    // Each program has folders of its own: what one leaves in a cache (the
    // graphics driver's compiled shaders, say) must not speed up the other.
    auto runBoth = [&](const fs::path& home, Row& appRow, Row& floorRow, bool count) {
        const auto a = runOnce({app}, folders(home / "app"), www);
        const fs::path floorHome = home / "floor";
        const auto f = runOnce({minimal, www.string(), (floorHome / "data" / "minimal").string(),
                                (floorHome / "cache" / "minimal").string()}, folders(floorHome), www);
        if (!a || !f)
            return false;
        if (count) {
            appRow.add(*a);
            floorRow.add(*f);
        }
        return true;
    };

    Row firstApp, firstFloor, warmApp, warmFloor;
    for (int i = 0; i < runs; ++i) {
        if (!runBoth(work / ("first-" + std::to_string(i)), firstApp, firstFloor, true))
            return 1;
    }
    for (int i = -1; i < runs; ++i) {  // run -1 fills the folders and is not counted
        if (!runBoth(work / "warm", warmApp, warmFloor, i >= 0))
            return 1;
    }
    fs::remove_all(work);
    printf("runs: %d each, alternating\n", runs);
    print("first start (empty cache and data folders)", firstApp, firstFloor);
    print("warm start", warmApp, warmFloor);
    return 0;
}
