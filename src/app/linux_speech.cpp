#include "app/linux_speech.h"

#include "glib/linux_paths.h"

namespace qirelo {

LinuxSpeech::LinuxSpeech(MainQueue& mainQueue, std::vector<std::filesystem::path> modelFolders,
                         std::filesystem::path engineFolder, Log& log)
    : microphone_(log)
    , engine_(mainQueue, log)
    , offline_(std::move(modelFolders), std::move(engineFolder), mainQueue, log)
    , bridge_(offline_.recognizers(), microphone_, engine_, mainQueue)
{
}

std::vector<std::filesystem::path> speechModelFolders(const std::string& appId)
{
    std::vector<std::filesystem::path> folders{userDataDirectory() / appId / "speech"};
    if (auto resources = resourceDirectoryOfExecutable())
        folders.push_back(*resources / "speech");
    return folders;
}

std::filesystem::path speechEngineDirectory()
{
    return privateLibraryDirectory().value_or(std::filesystem::path());
}

}  // namespace qirelo
