/*
 * Finds an offline speech model by checking that its files exist, without opening them.
 * findSpeechModel tries the search folders in order, and speechModelIn judges one locale folder.
 */
#include "speech/speech_model.h"

#include <system_error>

namespace qirelo {
namespace fs = std::filesystem;

std::optional<SpeechModel> speechModelIn(const fs::path& folder)
{
    std::error_code ec;
    SpeechModel model;
    model.acousticModel = folder / "acoustic-model";
    model.dictionary = folder / "dictionary.dict";
    // With ec passed, a missing folder or a failed check reads as false instead of throwing.
    if (!fs::is_regular_file(model.acousticModel / "mdef", ec) || !fs::is_regular_file(model.dictionary, ec))
        return std::nullopt;
    // The .bin file wins when both exist.
    for (const char* name : {"language-model.lm.bin", "language-model.lm"}) {
        if (fs::is_regular_file(folder / name, ec)) {
            model.languageModel = folder / name;
            break;
        }
    }
    if (fs::is_regular_file(folder / "grammar.jsgf", ec))
        model.grammar = folder / "grammar.jsgf";
    if (!model.languageModel && !model.grammar)
        return std::nullopt;
    return model;
}

std::optional<SpeechModel> findSpeechModel(const std::vector<fs::path>& searchFolders, const std::string& locale)
{
    // The locale becomes one path component: ".." or "a/b" would lead elsewhere, and an empty one
    // to the search folder itself.
    if (locale.empty() || locale.find('/') != std::string::npos || locale == "." || locale == "..")
        return std::nullopt;
    for (const auto& folder : searchFolders) {
        if (auto model = speechModelIn(folder / locale))
            return model;
    }
    return std::nullopt;
}

}  // namespace qirelo
