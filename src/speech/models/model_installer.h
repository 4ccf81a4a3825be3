#pragma once

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

#include "speech/models/model_archive.h"
#include "speech/models/speech_model.h"

namespace qirelo {

// Installs a speech model the user picked, as published: an archive, or a
// folder. Everything happens in a temporary folder beside the model folder
// (so the last step is a rename on one file system): unpack or copy, find
// the model in what came out, check it is of a supported kind, have it
// loaded, and only then swap it in. Until that swap the old model stays in
// place and in use; after it, the old one is removed.
class ModelInstaller {
public:
    // Empty when the model loads and decodes, else why not. It may give up
    // once `stop` is requested.
    using LoadCheck = std::function<std::string(const LocaleModel& model, std::stop_token stop)>;

    enum class Stage { Unpacking, Loading };
    // Called on the installing thread; the fraction is negative when not
    // known.
    using Progress = std::function<void(Stage stage, double fraction)>;

    struct Outcome {
        bool installed = false;
        std::string message;  // "已安装语音模型：<kind>", or why not
        bool cancelled = false;  // stopped on request; nothing changed
    };

    // `modelFolder` is where the locale's model lives, e.g.
    // $XDG_DATA_HOME/<app id>/speech/zh-CN.
    ModelInstaller(std::filesystem::path modelFolder, LoadCheck check, ArchiveLimits limits = {})
        : modelFolder_(std::move(modelFolder)), check_(std::move(check)), limits_(limits) {}

    // Blocks: run it off the main thread. `source` is an archive (by its
    // name) or a folder; a file that is neither stands for the folder it is
    // in (a model folder is picked by one of its files). A stop requested
    // through `stop` ends the unpacking within a block, or the install at
    // its next step, or the check; the old model stays and the temporary
    // folder goes.
    Outcome install(const std::filesystem::path& source, const Progress& progress = {},
                    std::stop_token stop = {}) const;

    // Removes the temporary folders an install that never ended left beside
    // the model folder (the app was killed, the power went). Blocks; install
    // does it first. Only while no install runs: the app has one installer
    // and runs once per user.
    void removeLeftovers() const;

private:
    std::filesystem::path modelFolder_;
    LoadCheck check_;
    ArchiveLimits limits_;
};

}  // namespace qirelo
