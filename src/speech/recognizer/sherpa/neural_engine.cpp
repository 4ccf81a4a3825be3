/*
 * Opens the sherpa-onnx library and turns a model's files into an offline or online recogniser.
 * NeuralModelSlot::get calls NeuralEngine::load, which gets the library, checks the files and then
 * builds the recogniser that fits the model's kind. Library and slot each make a single attempt
 * under a mutex and keep its outcome, failure included. An atomic flag set after the problem text
 * lets whyMissing and failure answer without taking that mutex.
 */
#include "speech/recognizer/sherpa/neural_engine.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "speech/speech.h"

namespace qirelo::sherpa {
namespace {

constexpr std::int32_t kFeatureDim = 80;

// Half the hardware threads, held between 1 and 4: 2 give 1, 6 give 3, 16 give 4. An unknown count
// is reported as 0 and gives 1.
std::int32_t decodingThreads()
{
    // The page and the sound server need the rest of a small machine.
    return static_cast<std::int32_t>(std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u));
}

const OfflineRecognizer* createOffline(const SherpaOnnxLibrary& library, const NeuralSpeechModel& model)
{
    // The config holds bare pointers into these strings, so they have to stay alive until the
    // create call returns.
    const std::string tokens = model.tokens.string();
    const std::string file = model.model.string();
    OfflineRecognizerConfig config{};
    config.feat_config = {kAudioSampleRate, kFeatureDim};
    config.model_config.tokens = tokens.c_str();
    config.model_config.num_threads = decodingThreads();
    config.model_config.provider = "cpu";
    config.decoding_method = "greedy_search";
    switch (model.kind) {
    case NeuralModelKind::SenseVoice:
        config.model_config.sense_voice.model = file.c_str();
        config.model_config.sense_voice.language = "zh";
        config.model_config.sense_voice.use_itn = 1;
        break;
    case NeuralModelKind::Paraformer:
        config.model_config.paraformer.model = file.c_str();
        break;
    case NeuralModelKind::NemoCtc:
        config.model_config.nemo_ctc.model = file.c_str();
        break;
    default:
        // load() turns this null into its message about a damaged or mismatched file.
        return nullptr;
    }
    return library.createOfflineRecognizer(&config);
}

const OnlineRecognizer* createOnline(const SherpaOnnxLibrary& library, const NeuralSpeechModel& model)
{
    const std::string tokens = model.tokens.string();
    const std::string encoder = model.encoder.string();
    const std::string decoder = model.decoder.string();
    const std::string joiner = model.joiner.string();
    OnlineRecognizerConfig config{};
    config.feat_config = {kAudioSampleRate, kFeatureDim};
    config.model_config.tokens = tokens.c_str();
    config.model_config.num_threads = decodingThreads();
    config.model_config.provider = "cpu";
    // Every kind but the transducer is set up as a Paraformer, which has no joiner; a further
    // streaming kind would need a branch of its own.
    if (model.kind == NeuralModelKind::StreamingTransducer)
        config.model_config.transducer = {encoder.c_str(), decoder.c_str(), joiner.c_str()};
    else
        config.model_config.paraformer = {encoder.c_str(), decoder.c_str()};
    config.decoding_method = "greedy_search";
    // An utterance ends at a pause of 0.8 s after speech; the run itself
    // ends by the app's own silence rule.
    config.enable_endpoint = 1;
    // Rule 1 counts silence even when nothing has been decoded, rule 2 only once there is text,
    // and rule 3 ends an utterance at 20 s without any pause.
    config.rule1_min_trailing_silence = 2.4f;
    config.rule2_min_trailing_silence = 0.8f;
    config.rule3_min_utterance_length = 20.0f;
    return library.createOnlineRecognizer(&config);
}

}  // namespace

LoadedNeuralModel::~LoadedNeuralModel()
{
    // The recogniser goes before the library member is released, since the function that destroys
    // it belongs to that library.
    if (offline)
        library->destroyOfflineRecognizer(offline);
    if (online)
        library->destroyOnlineRecognizer(online);
}

NeuralEngine::~NeuralEngine()
{
    // The thread works on this object's members, and destroying a std::thread that is still
    // joinable would end the process.
    if (opener_.joinable())
        opener_.join();
}

void NeuralEngine::openInBackground()
{
    // A thread that has finished stays joinable until it is joined, so this test also holds after
    // the opening is over.
    if (opener_.joinable() || whyMissing())
        return;
    opener_ = std::thread([this] {
        // Dropped here: library() keeps the reason in problem_ for later callers.
        std::string problem;
        library(problem);
    });
}

std::optional<std::string> NeuralEngine::whyMissing() const
{
    // problem_ is written before failed_ is set and never again: read
    // after the flag, it needs no lock (the lock is held while the library
    // opens, which the main thread must not wait for).
    if (failed_)
        return missing(problem_);
    // With an error code the check does not throw; a path that cannot be examined counts as
    // missing.
    std::error_code ec;
    const auto file = libraryFolder_ / SherpaOnnxLibrary::kFileName;
    if (!std::filesystem::is_regular_file(file, ec))
        return missing("找不到 " + file.string());
    return std::nullopt;
}

std::string NeuralEngine::missing(const std::string& why)
{
    std::string text = "语音识别引擎未安装（";
    text += why;
    text += "）";
    return text;
}

std::shared_ptr<const SherpaOnnxLibrary> NeuralEngine::library(std::string& problem)
{
    std::lock_guard<std::mutex> guard(opening_);
    if (!opened_) {
        // Set before the attempt, so a failed opening is not repeated: later callers get null and
        // the same reason.
        opened_ = true;
        auto opened = SherpaOnnxLibrary::open(libraryFolder_);
        if (auto* library = std::get_if<std::shared_ptr<const SherpaOnnxLibrary>>(&opened)) {
            library_ = *library;
            log_.debug("语音识别引擎 sherpa-onnx " + library_->version + " 已加载：" + libraryFolder_.string());
        } else {
            problem_ = std::get<std::string>(opened);
            log_.warn("语音识别引擎未安装，只能使用 PocketSphinx 模型：" + problem_);
            failed_ = true;  // after the warning: whoever sees the flag sees the warning too
        }
    }
    problem = problem_;
    return library_;
}

std::shared_ptr<LoadedNeuralModel> NeuralEngine::load(const NeuralSpeechModel& model, std::string& problem)
{
    auto library = this->library(problem);
    if (!library) {
        // Until here problem holds the bare reason; this wraps it in the sentence whyMissing()
        // also uses.
        problem = missing(problem);
        return nullptr;
    }
    // An empty string means the files passed, and it also clears what problem held before.
    if (problem = checkBeforeLoading(model); !problem.empty())
        return nullptr;
    // Owns the recogniser from the moment it is created; if creation throws, both pointers are
    // still null and the destructor has only the library to release.
    auto loaded = std::make_shared<LoadedNeuralModel>(library, model.kind);
    ++loads_;
    try {
        if (isStreaming(model.kind))
            loaded->online = createOnline(*library, model);
        else
            loaded->offline = createOffline(*library, model);
    } catch (const std::exception& e) {
        problem = std::string("模型无法加载：") + e.what();
        return nullptr;
    } catch (...) {
        problem = "模型无法加载";
        return nullptr;
    }
    // Creation can also fail by returning null, without an exception.
    if (!loaded->online && !loaded->offline) {
        problem = "模型无法加载（文件损坏，或与模型类型不符）";
        return nullptr;
    }
    return loaded;
}

std::optional<std::string> NeuralModelSlot::failure() const
{
    // As with the engine's problem: written before the flag, never again.
    if (!failed_)
        return std::nullopt;
    return problem_;
}

std::shared_ptr<LoadedNeuralModel> NeuralModelSlot::get(std::string& problem)
{
    std::lock_guard<std::mutex> guard(loading_);
    if (!tried_) {
        tried_ = true;
        loaded_ = engine_.load(model_, problem_);
        // Set after load() has filled problem_, which failure() reads without the lock once it
        // sees this flag.
        failed_ = loaded_ == nullptr;
    }
    problem = problem_;
    return loaded_;
}

}  // namespace qirelo::sherpa
