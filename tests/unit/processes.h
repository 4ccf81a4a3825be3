#pragma once

// The system's processes as /proc tells them, for tests that look for what
// they started (below bwrap too) or what was left behind.

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace qirelo::test {

struct ProcessEntry {
    pid_t pid = 0;
    pid_t parent = 0;
    char state = 0;    // 'Z' once it has ended and waits to be reaped
    std::string name;  // cut to 15 characters by the kernel
};

inline std::vector<ProcessEntry> processes()
{
    std::vector<ProcessEntry> all;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string number = entry.path().filename().string();
        if (number.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // pid (name) state ppid ...; the name may hold spaces and brackets.
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 > line.size())
            continue;
        ProcessEntry process;
        process.pid = std::stoi(number);
        process.name = line.substr(open + 1, close - open - 1);
        std::istringstream rest(line.substr(close + 2));
        rest >> process.state >> process.parent;
        all.push_back(std::move(process));
    }
    return all;
}

// The running processes whose name starts with `prefix` and that descend
// from `ancestor`: its children, or processes in a sandbox it started.
inline std::vector<pid_t> descendantsNamed(const std::string& prefix, pid_t ancestor = getpid())
{
    const auto all = processes();
    std::map<pid_t, pid_t> parentOf;
    for (const auto& process : all)
        parentOf[process.pid] = process.parent;
    std::vector<pid_t> found;
    for (const auto& process : all) {
        if (process.state == 'Z' || process.name.rfind(prefix, 0) != 0)
            continue;
        for (pid_t above = process.parent, hops = 0; above > 1 && hops < 16; ++hops) {
            if (above == ancestor) {
                found.push_back(process.pid);
                break;
            }
            const auto parent = parentOf.find(above);
            above = parent == parentOf.end() ? 0 : parent->second;
        }
    }
    return found;
}

// This process's children that still run (not those waiting to be reaped).
inline std::vector<pid_t> runningChildren()
{
    std::vector<pid_t> children;
    for (const auto& process : processes()) {
        if (process.parent == getpid() && process.state != 'Z')
            children.push_back(process.pid);
    }
    return children;
}

}  // namespace qirelo::test
