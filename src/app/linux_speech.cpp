#include "app/linux_speech.h"

#include "glib/linux_paths.h"

namespace qirelo {

LinuxSpeech::LinuxSpeech(MainQueue& mainQueue, std::vector<std::filesystem::path> modelFolders,
                         std::filesystem::path recognizerProgram, Log& log)
    : program_(std::move(recognizerProgram))
    , microphone_(log)
    , engine_(mainQueue, log)
    , modelReader_(log, 1)
    , recognizers_(std::move(modelFolders),
                   [program = program_, &mainQueue](RecognizerEvents events, std::string& error) {
                       return startRecognizerProcess(program, mainQueue, std::move(events), error);
                   },
                   mainQueue, modelReader_, log)
    , bridge_(recognizers_, microphone_, engine_, mainQueue)
{
}

ModelInstaller::LoadCheck LinuxSpeech::loadCheck() const
{
    return [program = program_](const LocaleModel& model, std::stop_token stop) {
        return checkModelInProcess(program, folderOf(model), std::move(stop), kModelCheckLimit);
    };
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

std::filesystem::path recognizerProgram()
{
    return speechEngineDirectory() / kRecognizerProgramName;
}

}  // namespace qirelo
