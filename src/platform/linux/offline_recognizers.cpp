#include "platform/linux/offline_recognizers.h"

#include "speech/speech_model.h"

namespace qirelo {
namespace {

class OfflineRecognizer : public SpeechRecognizer {
public:
    explicit OfflineRecognizer(std::filesystem::path folder) : folder_(std::move(folder)) {}

    bool isAvailable() const override { return speechModelIn(folder_).has_value(); }

private:
    std::filesystem::path folder_;
};

}  // namespace

std::shared_ptr<SpeechRecognizer> OfflineRecognizers::forLocale(const std::string& locale)
{
    for (const auto& folder : searchFolders_) {
        if (speechModelIn(folder / locale))
            return std::make_shared<OfflineRecognizer>(folder / locale);
    }
    return nullptr;
}

}  // namespace qirelo
