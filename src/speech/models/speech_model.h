#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace qirelo {

// An offline speech model for one locale, kept in a folder named after the
// locale. Two engines read such folders.
//
// PocketSphinx:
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

// The neural models of the ONNX engine, as their makers publish them: a
// folder with tokens.txt and the model's .onnx files (see
// neuralSpeechModelIn for how they are told apart).
enum class NeuralModelKind { SenseVoice, Paraformer, NemoCtc, StreamingTransducer, StreamingParaformer };

struct NeuralSpeechModel {
    NeuralModelKind kind = NeuralModelKind::SenseVoice;
    std::filesystem::path tokens = {};
    std::filesystem::path model = {};  // the non-streaming kinds: one file
    std::filesystem::path encoder = {};  // the streaming kinds
    std::filesystem::path decoder = {};
    std::filesystem::path joiner = {};  // transducers only
};

// Whether the model gives partial results itself while audio comes in.
bool isStreaming(NeuralModelKind kind);
// The kind's name as the user reads it.
std::string displayName(NeuralModelKind kind);

using LocaleModel = std::variant<SpeechModel, NeuralSpeechModel>;

// What tells one state of a model's files from another: their paths, sizes
// and modification times. A stat per file; any thread.
std::string filesStamp(const SpeechModel& model);
std::string filesStamp(const NeuralSpeechModel& model);
std::string filesStamp(const LocaleModel& model);
std::string displayName(const LocaleModel& model);
// The folder the model was found in.
std::filesystem::path folderOf(const LocaleModel& model);

// What a folder holds, as far as telling a model's kind needs: the names of
// its files and the metadata of its .onnx files (none for a file that is
// not a readable ONNX model).
struct ModelFolderContents {
    std::set<std::string> files;
    std::map<std::string, std::optional<std::map<std::string, std::string>>> onnxMetadata;
};

// The neural model a folder's contents make, or why they make none:
// - tokens.txt is required;
// - encoder*.onnx, decoder*.onnx and joiner*.onnx: a streaming transducer
//   (zipformer);
// - encoder*.onnx and decoder*.onnx without a joiner: a streaming Paraformer;
// - model*.onnx: told by the model's own metadata: SenseVoice (its language
//   and text-normalisation ids, "lang_zh" / "with_itn"), Paraformer (its
//   frame stacking and normalisation, "lfr_window_size" and "neg_mean"),
//   NeMo CTC ("vocab_size" and "subsampling_factor", no frame stacking);
// - where a file exists both plain and quantised (name.onnx and
//   name.int8.onnx), the int8 one.
struct ModelClassification {
    std::optional<NeuralModelKind> kind;
    std::string tokens;  // file names in the folder
    std::string model;
    std::string encoder;
    std::string decoder;
    std::string joiner;
    std::string problem;  // why not, for the user, when kind is none
};
ModelClassification classifyModelFolder(const ModelFolderContents& contents);

// The model in `folder` when all its parts are there.
std::optional<SpeechModel> speechModelIn(const std::filesystem::path& folder);
std::optional<NeuralSpeechModel> neuralSpeechModelIn(const std::filesystem::path& folder,
                                                     std::string* problem = nullptr);
// Either kind; PocketSphinx when a folder holds both.
std::optional<LocaleModel> localeModelIn(const std::filesystem::path& folder, std::string* problem = nullptr);

// Whether `locale` can name a model folder: not empty, no "/", not "." or "..".
bool isLocaleName(const std::string& locale);

// A model's folder is named after its locale and sits in a search folder:
// <search folder>/<locale>/. The one statement of that rule, for the app
// that finds a model and the recogniser that is handed its folder.
struct LocaleFolder {
    std::filesystem::path searchFolder;
    std::string locale;
};
std::filesystem::path localeFolderPath(const std::filesystem::path& searchFolder, const std::string& locale);
// None when the folder's name is no locale.
std::optional<LocaleFolder> splitLocaleFolder(const std::filesystem::path& folder);

// The first complete model for `locale` under the search folders, in order.
// When there is none, `problem` (if given) gets why the first locale folder
// that holds anything makes no model (a file missing or damaged), and stays
// empty when no such folder holds anything.
std::optional<LocaleModel> findLocaleModel(const std::vector<std::filesystem::path>& searchFolders,
                                           const std::string& locale, std::string* problem = nullptr);

// What tells one state of the locale's folders under the search folders
// from another, as far as findLocaleModel's answer goes: the names, sizes
// and modification times of what they hold (and of the acoustic model's
// folder), from stat alone, never reading a file. Empty when none of them
// holds anything. Any thread.
std::string localeFoldersStamp(const std::vector<std::filesystem::path>& searchFolders, const std::string& locale);

// Checks the parts of a neural model the engine would otherwise stop the
// whole process over: tokens.txt must be lines of "symbol id", and a CTC
// model's must name its blank (<blk>, <blank> or <eps>). Empty when fine,
// else the problem.
std::string checkBeforeLoading(const NeuralSpeechModel& model);

}  // namespace qirelo
