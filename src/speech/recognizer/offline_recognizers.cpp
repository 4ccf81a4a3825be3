/*
 * Finds a locale's model in the folders on disk and hands the work to the engine that reads that
 * kind of model. forLocale() makes a recogniser without looking for a model; whyUnavailable() and
 * startTask() each search again, so a model may appear or vanish between them. A started run, even
 * a refused one, goes through the shared RecognitionThreads. The recognisers keep references to it
 * and to the engines, so they must not be used once those are gone.
 */
#include "speech/recognizer/offline_recognizers.h"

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
    // Reports without taking any audio, so the caller learns of a missing model through the
    // handler, as with the outcome of a decoding run.
    void run() override { report(std::nullopt, problem_); }
    std::string problem_;
};

// The recogniser of one locale. Called on the main thread only; the loaded
// models it keeps are shared with the runs' threads.
class OfflineLocaleRecognizer : public SpeechRecognizer {
public:
    OfflineLocaleRecognizer(const std::vector<fs::path>& searchFolders, std::string locale, SpeechModelEngine& sphinx,
                     NeuralModelEngine& neural, RecognitionThreads& threads, MainQueue& mainQueue)
        : searchFolders_(searchFolders)
        , locale_(std::move(locale))
        , sphinx_(sphinx)
        , neural_(neural)
        , threads_(threads)
        , mainQueue_(mainQueue)
    {
    }

    std::optional<SpeechProblem> whyUnavailable() override
    {
        std::string damaged;
        const auto model = findLocaleModel(searchFolders_, locale_, &damaged);
        if (!model)
            return noModelProblem(std::move(damaged));
        // The variant is taken to hold one of two types: with a third, std::get below would throw.
        const auto* sphinx = std::get_if<SpeechModel>(&*model);
        auto why = sphinx ? sphinx_.whyNotUsable(*sphinx) : neural_.whyNotUsable(std::get<NeuralSpeechModel>(*model));
        if (why)
            return SpeechProblem{SpeechProblem::Kind::ModelFailed, std::move(*why)};
        return std::nullopt;
    }

    std::shared_ptr<RecognitionRequest> makeRequest() override { return std::make_shared<QueuedRequest>(); }

    std::shared_ptr<RecognitionTask> startTask(std::shared_ptr<RecognitionRequest> request,
                                               RecognitionHandler handler) override
    {
        // Pass the request from makeRequest(): a null one or one of another class is replaced by a
        // fresh queue, which the caller's audio does not reach.
        auto queued = std::dynamic_pointer_cast<QueuedRequest>(request);
        if (!queued)
            queued = std::make_shared<QueuedRequest>();
        // A prefix test: zh-CN gives true, en-US false.
        const bool chinese = locale_.rfind("zh", 0) == 0;
        std::shared_ptr<RecognitionRun> run;
        const auto model = findLocaleModel(searchFolders_, locale_);
        if (!model)
            run = std::make_shared<RefusedRun>(kNoModelMessage, queued, std::move(handler), mainQueue_);
        else if (const auto* sphinx = std::get_if<SpeechModel>(&*model))
            run = sphinx_.makeRun(*sphinx, queued, std::move(handler), mainQueue_, chinese);
        else
            run = neural_.makeRun(std::get<NeuralSpeechModel>(*model), queued, std::move(handler), mainQueue_, chinese);
        threads_.start(run);
        return run;
    }

private:
    const std::vector<fs::path> searchFolders_;
    const std::string locale_;
    SpeechModelEngine& sphinx_;
    NeuralModelEngine& neural_;
    RecognitionThreads& threads_;
    MainQueue& mainQueue_;
};

}  // namespace

std::shared_ptr<SpeechRecognizer> OfflineRecognizers::forLocale(const std::string& locale)
{
    // Null means a malformed name, not a missing model, which whyUnavailable() tells.
    if (!isLocaleName(locale))
        return nullptr;
    return std::make_shared<OfflineLocaleRecognizer>(searchFolders_, locale, sphinx_, neural_, threads_, mainQueue_);
}

}  // namespace qirelo
