/*
 * Finds the speech model of a locale on disk and works out which engine and kind it belongs to.
 * findLocaleModel walks the search folders in order and asks localeModelIn about each locale
 * folder; that tries the PocketSphinx layout first, then the neural one. The neural path lists the
 * folder, reads the metadata of its .onnx files and hands both to classifyModelFolder, which works
 * from those contents alone. The stamp functions turn paths, sizes and times into text that can be
 * compared to notice a change. No state is kept between calls: a failure comes back as an empty
 * result or a text.
 */
#include "speech/models/speech_model.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "speech/models/onnx_metadata.h"

namespace qirelo {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTokens = "tokens.txt";

bool endsWith(const std::string& text, const std::string& tail)
{
    // The size test must come first: with a longer tail the unsigned subtraction would wrap and
    // compare would throw out_of_range.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool startsWith(const std::string& text, const std::string& head)
{
    // rfind with position 0 can match at the start only, so the rest of the text is not searched.
    return text.rfind(head, 0) == 0;
}

// The .onnx file whose name starts with `prefix`, the int8 one where there
// is one; the first in name order among equals.
std::string pick(const std::set<std::string>& files, const std::string& prefix)
{
    std::string plain;
    // The set iterates in name order, so an int8 file ends the search at once, while a plain one
    // is remembered in case no int8 file follows. With encoder-a.onnx and encoder-b.int8.onnx the
    // second is returned.
    for (const auto& name : files) {
        if (!startsWith(name, prefix) || !endsWith(name, ".onnx"))
            continue;
        if (endsWith(name, ".int8.onnx"))
            return name;
        if (plain.empty())
            plain = name;
    }
    // Empty when nothing matched; callers take an empty name to mean that the part is absent.
    return plain;
}

bool hasAll(const std::map<std::string, std::string>& metadata, std::initializer_list<const char*> keys)
{
    for (const char* key : keys) {
        if (!metadata.count(key))
            return false;
    }
    return true;
}

// The keys the engine requires of each kind (it ends the process when one
// is missing, so a model without them is refused here).
std::optional<NeuralModelKind> kindFromMetadata(const std::map<std::string, std::string>& metadata)
{
    // Asked before the Paraformer test because a SenseVoice model has lfr_window_size too. Once
    // either key is seen the answer is SenseVoice or nothing: a file with lang_zh but no neg_mean
    // is refused, not tried as another kind.
    if (metadata.count("lang_zh") || metadata.count("with_itn")) {
        if (hasAll(metadata, {"vocab_size", "lfr_window_size", "lfr_window_shift", "normalize_samples", "with_itn",
                              "without_itn", "lang_zh", "neg_mean", "inv_stddev"}))
            return NeuralModelKind::SenseVoice;
        return std::nullopt;
    }
    if (metadata.count("lfr_window_size")) {
        if (hasAll(metadata, {"vocab_size", "lfr_window_size", "lfr_window_shift", "neg_mean", "inv_stddev"}))
            return NeuralModelKind::Paraformer;
        return std::nullopt;
    }
    // The last resort, reached only without any of the marker keys above.
    if (hasAll(metadata, {"vocab_size", "subsampling_factor"}))
        return NeuralModelKind::NemoCtc;
    return std::nullopt;
}

const std::string kUnsupported =
    "不支持这种模型（支持 SenseVoice、Paraformer、NeMo CTC 非流式模型，以及流式 Zipformer 和流式 Paraformer 模型）";

}  // namespace

bool isStreaming(NeuralModelKind kind)
{
    return kind == NeuralModelKind::StreamingTransducer || kind == NeuralModelKind::StreamingParaformer;
}

std::string displayName(NeuralModelKind kind)
{
    switch (kind) {
    case NeuralModelKind::SenseVoice:
        return "SenseVoice（非流式）";
    case NeuralModelKind::Paraformer:
        return "Paraformer（非流式）";
    case NeuralModelKind::NemoCtc:
        return "NeMo CTC（非流式）";
    case NeuralModelKind::StreamingTransducer:
        return "Zipformer（流式）";
    case NeuralModelKind::StreamingParaformer:
        return "Paraformer（流式）";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so compilers can
    // warn when a new kind lacks a name.
    return {};
}

std::string displayName(const LocaleModel& model)
{
    if (const auto* neural = std::get_if<NeuralSpeechModel>(&model))
        return displayName(neural->kind);
    return "PocketSphinx";
}

// Decides from file names first and reads metadata only for a single-file model. On failure `kind`
// stays empty and `problem` holds the text to show; on success the names of parts the model lacks
// stay empty.
ModelClassification classifyModelFolder(const ModelFolderContents& contents)
{
    ModelClassification out;
    const auto& files = contents.files;
    const std::string encoder = pick(files, "encoder");
    const std::string decoder = pick(files, "decoder");
    const std::string joiner = pick(files, "joiner");
    const std::string model = pick(files, "model");
    // A joiner alone does not count as a model, so a folder with nothing but joiner.onnx ends
    // here.
    if (encoder.empty() && decoder.empty() && model.empty()) {
        out.problem = "文件夹里没有语音模型（.onnx 文件）";
        return out;
    }
    if (!files.count(kTokens)) {
        out.problem = "模型缺少 tokens.txt";
        return out;
    }
    // Every .onnx file the model is made of must be one.
    for (const auto* name : {&encoder, &decoder, &joiner, &model}) {
        if (name->empty())
            continue;
        const auto found = contents.onnxMetadata.find(*name);
        // Two cases fail here: no entry for the name, and an entry without a value. Passing this
        // loop is what makes the at() and the dereference further down valid.
        if (found == contents.onnxMetadata.end() || !found->second) {
            out.problem = *name + " 不是有效的 ONNX 模型文件（可能已损坏或不完整）";
            return out;
        }
    }
    out.tokens = kTokens;
    // An encoder and decoder pair wins over a model file in the same folder. The joiner alone
    // separates the two streaming kinds: with it Zipformer, without it Paraformer.
    if (!encoder.empty() && !decoder.empty()) {
        out.kind = joiner.empty() ? NeuralModelKind::StreamingParaformer : NeuralModelKind::StreamingTransducer;
        out.encoder = encoder;
        out.decoder = decoder;
        out.joiner = joiner;
        return out;
    }
    // Reached with an encoder or a decoder but not both, and no single-file model to fall back on.
    if (model.empty()) {
        out.problem = kUnsupported;
        return out;
    }
    out.kind = kindFromMetadata(*contents.onnxMetadata.at(model));
    if (!out.kind) {
        out.problem = kUnsupported;
        return out;
    }
    out.model = model;
    return out;
}

// Needs acoustic-model/mdef, the dictionary, and at least a language model or a grammar; both may
// be present.
std::optional<SpeechModel> speechModelIn(const fs::path& folder)
{
    std::error_code ec;
    SpeechModel model;
    model.acousticModel = folder / "acoustic-model";
    model.dictionary = folder / "dictionary.dict";
    if (!fs::is_regular_file(model.acousticModel / "mdef", ec) || !fs::is_regular_file(model.dictionary, ec))
        return std::nullopt;
    // The order is the preference: the .bin file is taken where both exist.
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

// `problem` may be null and is written only on failure. A folder that can't be opened gives an end
// iterator, so it is reported like one without files.
std::optional<NeuralSpeechModel> neuralSpeechModelIn(const fs::path& folder, std::string* problem)
{
    std::error_code ec;
    ModelFolderContents contents;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        // Subfolders are passed over. An error left in `ec` here does not end the loop, since
        // increment resets it before the condition is tested.
        if (!it->is_regular_file(ec))
            continue;
        const std::string name = it->path().filename().string();
        contents.files.insert(name);
        if (endsWith(name, ".onnx"))
            contents.onnxMetadata[name] = readOnnxMetadata(it->path());
    }
    if (contents.files.empty()) {
        if (problem)
            *problem = "文件夹里没有语音模型";
        return std::nullopt;
    }
    const auto found = classifyModelFolder(contents);
    if (!found.kind) {
        if (problem)
            *problem = found.problem;
        return std::nullopt;
    }
    // An absent part must stay an empty path: folder / "" would name the folder itself, and
    // stampOfFiles skips a part only when its path is empty.
    const auto in = [&](const std::string& name) { return name.empty() ? fs::path() : folder / name; };
    return NeuralSpeechModel{*found.kind, in(found.tokens), in(found.model), in(found.encoder), in(found.decoder),
                             in(found.joiner)};
}

// A complete PocketSphinx model wins over a neural one in the same folder. When neither is found,
// `problem` tells why the neural attempt failed.
std::optional<LocaleModel> localeModelIn(const fs::path& folder, std::string* problem)
{
    if (auto model = speechModelIn(folder))
        return LocaleModel{*model};
    if (auto model = neuralSpeechModelIn(folder, problem))
        return LocaleModel{*model};
    return std::nullopt;
}

// Keeps the joined path a direct child of the search folder: a slash, "." or ".." would lead
// elsewhere, and an empty name would give the search folder itself.
bool isLocaleName(const std::string& locale)
{
    return !locale.empty() && locale.find('/') == std::string::npos && locale != "." && locale != "..";
}

fs::path localeFolderPath(const fs::path& searchFolder, const std::string& locale)
{
    return searchFolder / locale;
}

std::optional<LocaleFolder> splitLocaleFolder(const fs::path& folder)
{
    // A trailing slash leaves a path without a filename, so "/models/zh_CN/" is first cut to
    // "/models/zh_CN" and then splits into "/models" and "zh_CN". The root has no name to split
    // off and is refused.
    const fs::path plain = folder.has_filename() ? folder : folder.parent_path();
    std::string locale = plain.filename().string();
    if (!isLocaleName(locale))
        return std::nullopt;
    return LocaleFolder{plain.parent_path(), std::move(locale)};
}

// The first search folder with a usable model wins, even if an earlier one held a broken model.
// `problem` is written only when the whole search fails, and it is left untouched for a name that
// isn't a locale name.
std::optional<LocaleModel> findLocaleModel(const std::vector<fs::path>& searchFolders, const std::string& locale,
                                           std::string* problem)
{
    if (!isLocaleName(locale))
        return std::nullopt;
    std::string firstProblem;
    for (const auto& folder : searchFolders) {
        std::string why;
        const fs::path localeFolder = localeFolderPath(folder, locale);
        if (auto model = localeModelIn(localeFolder, &why))
            return model;
        std::error_code ec;
        // is_empty returns false on an error, so `ec` is tested after it; otherwise an unreadable
        // folder would count as holding something. Missing and empty folders give no problem text.
        const bool holdsSomething = fs::is_directory(localeFolder, ec) && !fs::is_empty(localeFolder, ec) && !ec;
        if (firstProblem.empty() && holdsSomething)
            firstProblem = why.empty() ? "文件夹里没有完整的语音模型" : why;
    }
    if (problem)
        *problem = firstProblem;
    return std::nullopt;
}

namespace {

// The entries of `folder` with their sizes and times, in name order.
void stampFolder(const fs::path& folder, std::string& stamp, int depth)
{
    std::error_code ec;
    // Directory order is unspecified; sorting by name keeps the stamp equal for an unchanged
    // folder.
    std::map<std::string, std::string> entries;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code statError;
        const auto status = it->status(statError);
        std::string line;
        if (fs::is_regular_file(status)) {
            line = std::to_string(it->file_size(statError)) + ' ' +
                   std::to_string(it->last_write_time(statError).time_since_epoch().count());
        } else if (fs::is_directory(status)) {
            // The subfolder's own entries are appended to its line, so a folder with one file
            // gives "acoustic-model", a tab, "/mdef", a tab, then the size and time. At depth 0 a
            // subfolder shows as "/" alone.
            line = "/";
            if (depth > 0)
                stampFolder(it->path(), line, depth - 1);
        }
        entries[it->path().filename().string()] = line;
    }
    for (const auto& [name, line] : entries)
        stamp += name + '\t' + line + '\n';
}

}  // namespace

// Covers each entry of the locale's folders, whether or not it forms a model, so it also changes
// when a file is added to an incomplete one.
std::string localeFoldersStamp(const std::vector<fs::path>& searchFolders, const std::string& locale)
{
    if (!isLocaleName(locale))
        return {};
    std::string stamp;
    for (const auto& folder : searchFolders) {
        std::string one;
        stampFolder(localeFolderPath(folder, locale), one, 1);  // acoustic-model/ too
        // The path heads its block, so the same files under another search folder give a different
        // stamp. A missing or empty folder adds nothing.
        if (!one.empty())
            stamp += localeFolderPath(folder, locale).string() + '\n' + one;
    }
    return stamp;
}

// Returns an empty string when the tokens file passes, otherwise the text to show.
std::string checkBeforeLoading(const NeuralSpeechModel& model)
{
    std::ifstream in(model.tokens);
    if (!in)
        return "无法读取 tokens.txt";
    std::string line;
    std::size_t count = 0;
    bool blank = false;
    while (std::getline(in, line)) {
        // Files with CRLF line ends keep the '\r' after getline, and it would fail the digit test
        // on the id.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        // "symbol id"; the symbol itself may be a space, so the id is what
        // follows the last space.
        const auto space = line.find_last_of(' ');
        // "<blk> 0" passes with the symbol "<blk>"; a line with no space, one ending in a space,
        // or one with "-1" as its id is refused.
        if (space == std::string::npos || space + 1 == line.size()
            || line.find_first_not_of("0123456789", space + 1) != std::string::npos)
            return "tokens.txt 的格式不对（每行应为“符号 编号”）";
        const std::string symbol = line.substr(0, space);
        blank = blank || symbol == "<blk>" || symbol == "<blank>" || symbol == "<eps>";
        ++count;
    }
    if (count == 0)
        return "tokens.txt 是空的";
    // The blank symbol is demanded of NeMo CTC alone; other kinds pass without it.
    if (model.kind == NeuralModelKind::NemoCtc && !blank)
        return "tokens.txt 里没有空白符号（<blk>）";
    return {};
}

namespace {

std::string stampOfFiles(const std::vector<fs::path>& files)
{
    std::string stamp;
    for (const auto& file : files) {
        if (file.empty())
            continue;
        std::error_code ec;
        // A file that is gone still adds its path, with the error values of both calls, so its
        // disappearance changes the stamp.
        const auto size = fs::file_size(file, ec);
        const auto time = fs::last_write_time(file, ec);
        stamp += file.string() + '\n' + std::to_string(size) + '\n'
                 + std::to_string(time.time_since_epoch().count()) + '\n';
    }
    return stamp;
}

}  // namespace

std::string filesStamp(const LocaleModel& model)
{
    // The call picks the overload for the held type. A new alternative needs its own overload:
    // without one it would convert back to LocaleModel and call this function endlessly.
    return std::visit([](const auto& m) { return filesStamp(m); }, model);
}

// Relies on how the models are built here: acoustic-model and tokens.txt both lie directly in the
// model's folder.
fs::path folderOf(const LocaleModel& model)
{
    if (const auto* sphinx = std::get_if<SpeechModel>(&model))
        return sphinx->acousticModel.parent_path();
    return std::get<NeuralSpeechModel>(model).tokens.parent_path();
}

std::string filesStamp(const NeuralSpeechModel& model)
{
    // Parts the kind doesn't use are empty paths and are skipped.
    return stampOfFiles({model.tokens, model.model, model.encoder, model.decoder, model.joiner});
}

std::string filesStamp(const SpeechModel& model)
{
    // mdef stands for the acoustic model, the same file speechModelIn looks for; an absent
    // language model or grammar becomes an empty path and is skipped.
    return stampOfFiles({model.acousticModel / "mdef", model.dictionary, model.languageModel.value_or(fs::path()),
                         model.grammar.value_or(fs::path())});
}

}  // namespace qirelo
