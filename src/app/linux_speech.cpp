/*
 * Assembles the speech parts and decides how and from where recogniser processes start. Dictation
 * runs and the installer's model check launch the same program and ask for the current sandbox at
 * each launch, so confinement set later applies to both. The free functions work out the folders
 * and the program path.
 */
#include "app/linux_speech.h"

#include "base/program_search.h"
#include "glib/linux_paths.h"

namespace qirelo {

// modelFolders is copied into modelFolders_ before recognizers_ takes it by move, so the
// declaration order matters. The launch lambda captures this, which is why the class must not be
// copied.
LinuxSpeech::LinuxSpeech(MainQueue& mainQueue, std::vector<std::filesystem::path> modelFolders,
                         std::filesystem::path recognizerProgram, Log& log)
    : log_(log)
    , program_(std::move(recognizerProgram))
    , modelFolders_(modelFolders)
    , microphone_(log)
    , engine_(mainQueue, log)
    , modelReader_(log, 1)
    , recognizers_(std::move(modelFolders),
                   [this, &mainQueue](RecognizerEvents events, std::string& error) {
                       return startRecognizerProcess(program_, confinement_.sandbox(), mainQueue, std::move(events),
                                                     error);
                   },
                   mainQueue, modelReader_, log)
    , bridge_(recognizers_, microphone_, engine_, mainQueue)
{
}

ModelInstaller::LoadCheck LinuxSpeech::loadCheck() const
{
    return [this](const LocaleModel& model, std::stop_token stop) {
        return checkModelInProcess(program_, confinement_.sandbox(), folderOf(model), std::move(stop),
                                   kModelCheckLimit);
    };
}

void LinuxSpeech::confineRecognizers(const std::optional<std::string>& refusal)
{
    // Stays empty both when the system refused and when bwrap is not on the search path; the log
    // tells the two apart.
    std::optional<std::string> bwrap;
    if (!refusal)
        bwrap = findProgram("bwrap", programSearchPath());
    if (!bwrap) {
        log_.warn("识别进程无法放进沙箱（" + refusal.value_or("找不到 bwrap") + "），将不受限制地运行");
        return;
    }
    confinement_.confine({*bwrap, modelFolders_});
}

std::vector<std::filesystem::path> speechModelFolders(const std::string& appId)
{
    // The user's own folder comes first; the bundled one is added only if the resource directory
    // is found.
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
    // Without a private library directory this is the bare program name, a relative path.
    return speechEngineDirectory() / kRecognizerProgramName;
}

}  // namespace qirelo
