/*
 * Turns a locale name into a recogniser that looks its model up on disk again at each availability
 * check and each task start. The kind of model found decides whether a PocketSphinx run, a neural
 * run or a run that merely reports a problem is started. Loaded models are cached per recogniser
 * under a stamp of their files, so an unchanged model is reused and a changed one gets a fresh
 * holder.
 */
#include "speech/offline_recognizers.h"

#include <system_error>

#include "speech/pocketsphinx/pocketsphinx_run.h"
#include "speech/sherpa/neural_run.h"
#include "speech/speech_model.h"

namespace qirelo {
namespace fs = std::filesystem;

namespace {

// A run whose recogniser has nothing to run: it reports the problem at once.
class RefusedRun : public RecognitionRun {
public:
    RefusedRun(std::string problem, std::shared_ptr<QueuedRequest> request, RecognitionHandler handler,
               MainQueue& mainQueue)
        : RecognitionRun(std::move(request), std::move(handler), mainQueue, true), problem_(std::move(problem))
    {
    }

private:
    void run() override { report(std::nullopt, problem_); }
    std::string problem_;
};

// What tells one state of a model's files from another: their paths, sizes
// and modification times.
std::string stampOfFiles(const std::vector<fs::path>& files)
{
    std::string stamp;
    for (const auto& file : files) {
        if (file.empty())
            continue;
        std::error_code ec;
        // The error_code overloads don't throw: a missing file gives fixed error values instead,
        // so its appearing or vanishing still changes the stamp. A 10-byte /m/tokens.txt adds
        // "/m/tokens.txt", "10" and its time in ticks, a line each.
        const auto size = fs::file_size(file, ec);
        const auto time = fs::last_write_time(file, ec);
        stamp += file.string() + '\n' + std::to_string(size) + '\n'
                 + std::to_string(time.time_since_epoch().count()) + '\n';
    }
    return stamp;
}

std::string stampOf(const NeuralSpeechModel& model)
{
    return stampOfFiles({model.tokens, model.model, model.encoder, model.decoder, model.joiner});
}

std::string stampOf(const SpeechModel& model)
{
    // Within the acoustic model's folder, mdef alone is looked at and stands for the whole folder.
    return stampOfFiles({model.acousticModel / "mdef", model.dictionary, model.languageModel.value_or(fs::path()),
                    model.grammar.value_or(fs::path())});
}

// The recogniser of one locale. Called on the main thread only; the loaded
// models it keeps are shared with the runs' threads.
class LocaleRecognizer : public SpeechRecognizer {
public:
    LocaleRecognizer(const std::vector<fs::path>& searchFolders, std::string locale, sherpa::NeuralEngine& engine,
                     MainQueue& mainQueue)
        : searchFolders_(searchFolders), locale_(std::move(locale)), engine_(engine), mainQueue_(mainQueue)
    {
    }

    bool isAvailable() const override
    {
        const auto model = findLocaleModel(searchFolders_, locale_);
        if (!model)
            return false;
        if (std::holds_alternative<SpeechModel>(*model))
            return true;
        const auto& neural = std::get<NeuralSpeechModel>(*model);
        engine_.openInBackground();
        // Asks the same slot that the runs are given, so a failure it holds counts until the
        // files' stamp changes and slotFor makes a new one. When the engine can't be installed, no
        // slot is made.
        return engine_.mayBeInstalled() && !slotFor(neural)->failed();
    }

    std::shared_ptr<RecognitionRequest> makeRequest() override { return std::make_shared<QueuedRequest>(); }

    std::shared_ptr<RecognitionTask> startTask(std::shared_ptr<RecognitionRequest> request,
                                               RecognitionHandler handler) override
    {
        // A null request or one of another type becomes a fresh queue, which audio appended to the
        // caller's request does not reach.
        auto queued = std::dynamic_pointer_cast<QueuedRequest>(request);
        if (!queued)
            queued = std::make_shared<QueuedRequest>();
        // True for a name that begins with "zh": "zh-CN" matches at 0, "en-US" gives npos.
        const bool chinese = locale_.rfind("zh", 0) == 0;
        std::shared_ptr<RecognitionRun> run;
        // Looked up anew, since the model may have changed or gone since isAvailable answered.
        const auto model = findLocaleModel(searchFolders_, locale_);
        if (!model) {
            run = std::make_shared<RefusedRun>("没有可用的语音模型", queued, std::move(handler), mainQueue_);
        } else if (const auto* sphinx = std::get_if<SpeechModel>(&*model)) {
            run = std::make_shared<PocketSphinxRun>(decoderFor(*sphinx), queued, std::move(handler), mainQueue_,
                                                    chinese);
        } else {
            run = std::make_shared<sherpa::NeuralRun>(slotFor(std::get<NeuralSpeechModel>(*model)), queued,
                                                      std::move(handler), mainQueue_, chinese);
        }
        run->begin();
        return run;
    }

private:
    std::shared_ptr<sherpa::NeuralModelSlot> slotFor(const NeuralSpeechModel& model) const
    {
        const std::string stamp = stampOf(model);
        // Replacing the pointer drops only this object's share; a holder of the old slot keeps it
        // alive. Pointer and stamp must change together.
        if (!neural_ || neuralStamp_ != stamp) {
            neural_ = std::make_shared<sherpa::NeuralModelSlot>(model, engine_);
            neuralStamp_ = stamp;
        }
        return neural_;
    }

    std::shared_ptr<PocketSphinxDecoder> decoderFor(const SpeechModel& model)
    {
        const std::string stamp = stampOf(model);
        if (!sphinx_ || sphinxStamp_ != stamp) {
            sphinx_ = std::make_shared<PocketSphinxDecoder>(model);
            sphinxStamp_ = stamp;
        }
        return sphinx_;
    }

    const std::vector<fs::path> searchFolders_;
    const std::string locale_;
    // Owned by the OfflineRecognizers that made this object, which must therefore outlive it; the
    // search folders are a copy.
    sherpa::NeuralEngine& engine_;
    MainQueue& mainQueue_;
    // The model in use and the state of its files when it was found; a new
    // state (a model installed, files replaced) makes a new one.
    mutable std::shared_ptr<sherpa::NeuralModelSlot> neural_;
    mutable std::string neuralStamp_;
    std::shared_ptr<PocketSphinxDecoder> sphinx_;
    std::string sphinxStamp_;
};

}  // namespace

std::shared_ptr<SpeechRecognizer> OfflineRecognizers::forLocale(const std::string& locale)
{
    if (!isLocaleName(locale))
        return nullptr;
    // Each call makes a recogniser with an empty cache, even when no model is installed, so keep
    // one to reuse its loaded model.
    return std::make_shared<LocaleRecognizer>(searchFolders_, locale, engine_, mainQueue_);
}

}  // namespace qirelo
