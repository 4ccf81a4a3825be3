/*
 * Child processes for the dictation tests: spawn() starts one and returns at once, leaving it to
 * finished() or end() to reap, while runSync() blocks until its command has ended.
 */
#include "dictation/dictation_rig.h"

#include <csignal>
#include <sys/wait.h>

#include "integration/desktop_rig.h"

namespace qirelo::dictation {


GPid spawn(const std::vector<std::string>& argv)
{
    std::vector<gchar*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<gchar*>(a.c_str()));
    args.push_back(nullptr);
    GPid pid = 0;
    if (!g_spawn_async(nullptr, args.data(), nullptr,
                       GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL
                                   | G_SPAWN_STDERR_TO_DEV_NULL),
                       nullptr, nullptr, &pid, nullptr))
        return 0;
    return pid;
}

int runSync(const std::string& command)
{
    gint status = -1;
    g_spawn_command_line_sync(command.c_str(), nullptr, nullptr, &status, nullptr);
    return status;
}

bool finished(GPid pid)
{
    int status = 0;
    // waitpid gives 0 while the child runs and reaps it once it has ended, so this is true just
    // once per child.
    return waitpid(pid, &status, WNOHANG) == pid;
}

void end(GPid& pid)
{
    // spawn() returns 0 on failure, and kill(0) would signal the tests' own process group.
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    // A second call then does nothing, as when Microphone's destructor follows its kill().
    pid = 0;
}

int makeTestModel(const std::filesystem::path& folder, const std::string& kind, const std::string& fault)
{
    std::string command = "/usr/bin/python3 " QIRELO_DICTATION_FIXTURES "/sherpa/make_test_model.py '";
    command.append(folder.string()).append("' '").append(kind).append("'");
    if (!fault.empty())
        command.append(" --fault '").append(fault).append("'");
    return runSync(command);
}

}  // namespace qirelo::dictation
