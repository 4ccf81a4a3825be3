// Start-up of the app against the floor of a minimal WebKitGTK program that
// loads the same page: the time from exec to the page's finished load, and
// the peak memory (PSS, summed over the program and its web processes).
// The two run alternately; medians and their ratios are printed.
//
//   startup_bench APP MINIMAL WWW-DIR [RUNS]
//
// Run it on a display (scripts/desktop-rig does one).

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Sample {
    double seconds;
    double peakMiB;
};

std::vector<int> descendantsOf(int root)
{
    std::vector<int> all{root};
    for (size_t i = 0; i < all.size(); ++i) {
        std::ifstream children("/proc/" + std::to_string(all[i]) + "/task/" + std::to_string(all[i]) + "/children");
        for (int child; children >> child;)
            all.push_back(child);
    }
    return all;
}

double pssKiB(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    double value = 0;
    std::string rest;
    while (in >> key) {
        if (key == "Pss:") {
            in >> value;
            return value;
        }
        std::getline(in, rest);
    }
    return 0;
}

double treePssMiB(int root)
{
    double total = 0;
    for (int pid : descendantsOf(root))
        total += pssKiB(pid);
    return total / 1024.0;
}

std::optional<Sample> runOnce(const std::vector<std::string>& argv, const std::string& marker)
{
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        return std::nullopt;
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);

    std::string output;
    std::optional<double> loadedAfter;
    double peak = 0;
    const auto deadline = start + std::chrono::seconds(30);
    // Until the marker, then another second so that the peak is seen.
    std::optional<Clock::time_point> stopAt;
    while (Clock::now() < deadline && (!stopAt || Clock::now() < *stopAt)) {
        pollfd fd{pipeFds[0], POLLIN, 0};
        if (poll(&fd, 1, 10) > 0) {
            char buffer[4096];
            const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
            if (n > 0)
                output.append(buffer, static_cast<size_t>(n));
        }
        if (!loadedAfter && output.find(marker) != std::string::npos) {
            loadedAfter = std::chrono::duration<double>(Clock::now() - start).count();
            stopAt = Clock::now() + std::chrono::seconds(1);
        }
        peak = std::max(peak, treePssMiB(pid));
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    close(pipeFds[0]);
    if (!loadedAfter) {
        fprintf(stderr, "%s never printed '%s':\n%s\n", argv[0].c_str(), marker.c_str(), output.c_str());
        return std::nullopt;
    }
    return Sample{*loadedAfter, peak};
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: startup_bench APP MINIMAL WWW-DIR [RUNS]\n");
        return 2;
    }
    const std::string app = argv[1];
    const std::string minimal = argv[2];
    const std::string entry = "file://" + fs::canonical(fs::path(argv[3]) / "index.html").string();
    const int runs = argc > 4 ? std::atoi(argv[4]) : 10;

    std::vector<double> appTime, appMem, floorTime, floorMem;
    for (int i = -1; i < runs; ++i) {  // run -1 warms the caches and is not counted
        const auto a = runOnce({app}, "已注入 window.VXN_NATIVE");
        const auto f = runOnce({minimal, entry}, "loaded");
        if (!a || !f)
            return 1;
        if (i < 0)
            continue;
        appTime.push_back(a->seconds);
        appMem.push_back(a->peakMiB);
        floorTime.push_back(f->seconds);
        floorMem.push_back(f->peakMiB);
    }
    const double at = median(appTime), ft = median(floorTime), am = median(appMem), fm = median(floorMem);
    printf("runs: %d each, alternating\n", runs);
    printf("exec to page loaded  app %.3f s   floor %.3f s   ratio %.3f\n", at, ft, at / ft);
    printf("peak memory (PSS)    app %.1f MiB  floor %.1f MiB  ratio %.3f\n", am, fm, am / fm);
    return 0;
}
