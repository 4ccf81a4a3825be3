#pragma once

#include <filesystem>
#include <vector>

#include "platform/speech.h"

namespace qirelo {

// Offline recognisers from model folders on disk (see speech/speech_model.h),
// searched in the user's data folder first, then in the application's
// resources. A recogniser is available while its model files are there;
// nothing is loaded until a recognition run needs it.
class OfflineRecognizers : public SpeechRecognizers {
public:
    explicit OfflineRecognizers(std::vector<std::filesystem::path> searchFolders)
        : searchFolders_(std::move(searchFolders)) {}

    std::shared_ptr<SpeechRecognizer> forLocale(const std::string& locale) override;

private:
    std::vector<std::filesystem::path> searchFolders_;
};

}  // namespace qirelo
