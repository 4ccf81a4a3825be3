/*
 * Looks a program up along a colon-separated list of folders, in list order, and gives the first
 * match or none; programSearchPath() supplies such a list.
 */
#include "base/program_search.h"

#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

namespace qirelo {

std::optional<std::string> findProgram(std::string_view name, std::string_view searchPath)
{
    while (!searchPath.empty()) {
        const auto end = searchPath.find(':');
        const auto folder = searchPath.substr(0, end);
        searchPath = end == std::string_view::npos ? std::string_view() : searchPath.substr(end + 1);
        if (folder.empty())
            continue;
        std::string candidate = std::string(folder) + "/" + std::string(name);
        struct stat info {};
        // stat follows symbolic links, so a link to a program counts. Folders need the S_ISREG
        // test, since their search permission satisfies X_OK.
        if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

std::string programSearchPath()
{
    const char* path = std::getenv("PATH");
    return path ? path : "/usr/local/bin:/usr/bin:/bin";
}

}  // namespace qirelo
