#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qirelo {

// An offline speech model for one locale, kept in a folder named after the
// locale:
//
//   <locale>/acoustic-model/     the acoustic model (mdef, means, variances, ...)
//   <locale>/dictionary.dict     the pronunciation dictionary
//   <locale>/language-model.lm.bin, language-model.lm or grammar.jsgf
//                                what may be said: a statistical language
//                                model, or a JSGF grammar
struct SpeechModel {
    std::filesystem::path acousticModel;
    std::filesystem::path dictionary;
    std::optional<std::filesystem::path> languageModel;
    std::optional<std::filesystem::path> grammar;
};

// The model in `folder` when all its parts are there.
std::optional<SpeechModel> speechModelIn(const std::filesystem::path& folder);

// The first complete model for `locale` under the search folders, in order.
std::optional<SpeechModel> findSpeechModel(const std::vector<std::filesystem::path>& searchFolders,
                                           const std::string& locale);

}  // namespace qirelo
