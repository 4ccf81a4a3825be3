/*
 * Spawns a program with its standard error on a pipe and samples it from outside until shortly
 * after a given text appears. Each turn of the loop in runOnce reads what has arrived and then
 * walks the process tree through /proc, keeping the highest memory total. The child is ended and
 * reaped before the result is returned, so runs made one after another do not overlap. A run
 * without the text yields no sample; median condenses the samples of several runs.
 */
#pragma once

// Starting a program and watching it: the time from exec to a line it writes
// on standard error, and the peak memory (PSS) of it and its children.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qirelo::bench {

using Clock = std::chrono::steady_clock;

struct Sample {
    double seconds;
    double peakMiB;
};

// Breadth first, root included: the list grows while it is walked, hence the index instead of
// iterators. A process that has ended has no file to read and adds nothing.
inline std::vector<int> descendantsOf(int root)
{
    std::vector<int> all{root};
    for (size_t i = 0; i < all.size(); ++i) {
        std::ifstream children("/proc/" + std::to_string(all[i]) + "/task/" + std::to_string(all[i]) + "/children");
        for (int child; children >> child;)
            all.push_back(child);
    }
    return all;
}

inline double pssKiB(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    double value = 0;
    std::string rest;
    while (in >> key) {
        // An exact match, so that Pss_Anon and its like are passed over.
        if (key == "Pss:") {
            in >> value;
            return value;
        }
        std::getline(in, rest);
    }
    return 0;
}

// PSS divides a shared page among the processes that map it, so adding up the tree does not count
// that page in full for each.
inline double treePssMiB(int root)
{
    double total = 0;
    for (int pid : descendantsOf(root))
        total += pssKiB(pid);
    return total / 1024.0;
}

// Runs argv (with `env`, or this process's environment) until it writes
// `marker`, watches it one more second, then ends it.
inline std::optional<Sample> runOnce(const std::vector<std::string>& argv, const std::string& marker,
                                     char** env = environ)
{
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate on descriptor 2 loses the close-on-exec flag, while both original ends close
    // at exec.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env) != 0)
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
        // The 10 ms limit keeps memory sampled while the program is silent.
        if (poll(&fd, 1, 10) > 0) {
            char buffer[4096];
            const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
            if (n > 0)
                output.append(buffer, static_cast<size_t>(n));
        }
        // Searches all output so far, because the marker may be split between two reads. A marker
        // at 2.4 s ends the loop at about 3.4 s.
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

inline double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    // An even count takes the upper middle value: 1, 2, 3, 4 gives 3.
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace qirelo::bench
