/*
 * Decodes queued audio with PocketSphinx, one utterance after another, on the run's thread.
 * PocketSphinxEngine hands out runs that share one decoder and does not load it itself; the first
 * run to hold inUse does that through get(). A failure there sets failed_, which whyNotUsable()
 * reads without waiting for a run.
 */
#include "speech/recognizer/pocketsphinx/pocketsphinx_run.h"

#include <pocketsphinx.h>

namespace qirelo {

PocketSphinxDecoder::~PocketSphinxDecoder()
{
    if (ps_)
        ps_free(ps_);
}

ps_decoder_t* PocketSphinxDecoder::get()
{
    // A failed load is not tried again on this object; changed files get a new decoder from
    // decoderFor().
    if (ps_ || failed_)
        return ps_;
    const std::string hmm = model_.acousticModel.string();
    const std::string dict = model_.dictionary.string();
    const std::string grammarOrLm = (model_.grammar ? *model_.grammar : *model_.languageModel).string();
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-dict", dict.c_str(),
                                   model_.grammar ? "-jsgf" : "-lm", grammarOrLm.c_str(), "-logfn", "/dev/null",
                                   nullptr);
    if (config) {
        ps_ = ps_init(config);
        // ps_init() keeps its own reference to the config, so this drops only ours.
        cmd_ln_free_r(config);
    }
    failed_ = ps_ == nullptr;
    return ps_;
}

void PocketSphinxRun::run()
{
    // Held for the whole run, so a second run on the same decoder waits here and may be cancelled
    // meanwhile; hence the check after the lock.
    std::lock_guard<std::mutex> guard(decoder_->inUse);
    if (cancelled_)
        return;
    ps_decoder_t* ps = decoder_->get();
    if (!ps) {
        report(std::nullopt, std::string(PocketSphinxDecoder::kLoadProblem));
        return;
    }
    const auto endUtterance = [&] {
        ps_end_utt(ps);
        const char* hyp = ps_get_hyp(ps, nullptr);
        finishUtterance(hyp ? hyp : "");
    };
    ps_start_utt(ps);
    bool inUtterance = true;
    bool wasInSpeech = false;
    SilenceClock silence;
    AudioBuffer buffer;
    while (nextAudio(buffer) == Audio::Buffer) {
        if (!inUtterance) {
            ps_start_utt(ps);
            inUtterance = true;
        }
        ps_process_raw(ps, buffer.samples.data(), buffer.samples.size(), FALSE, FALSE);
        const bool inSpeech = ps_get_in_speech(ps);
        silence.add(buffer.samples.size(), inSpeech);
        const char* hyp = ps_get_hyp(ps, nullptr);
        std::string current = hyp ? hyp : "";
        if (wasInSpeech && !inSpeech) {
            // The recogniser's own end of an utterance at a pause: keep
            // what it heard and go on listening.
            endUtterance();
            inUtterance = false;
            // finishUtterance() already has this text; passing it on as a partial too would give
            // it twice.
            current.clear();
        }
        wasInSpeech = inSpeech;
        reportPartial(current);
        if (silence.runIsOver())
            break;
    }
    // False when the last buffer brought the pause: that utterance is already closed and must not
    // be ended twice.
    if (inUtterance)
        endUtterance();
    reportFinal();
}

std::shared_ptr<RecognitionRun> PocketSphinxEngine::makeRun(const SpeechModel& model,
                                                            std::shared_ptr<QueuedRequest> request,
                                                            RecognitionHandler handler, MainQueue& mainQueue,
                                                            bool chinese)
{
    return std::make_shared<PocketSphinxRun>(decoderFor(model), std::move(request), std::move(handler), mainQueue,
                                             chinese);
}

std::optional<std::string> PocketSphinxEngine::whyNotUsable(const SpeechModel& model)
{
    // Does not load: a model that no run has tried yet counts as usable.
    if (decoderFor(model)->failed())
        return std::string(PocketSphinxDecoder::kLoadProblem);
    return std::nullopt;
}

std::shared_ptr<PocketSphinxDecoder> PocketSphinxEngine::decoderFor(const SpeechModel& model)
{
    const std::string stamp = filesStamp(model);
    // Runs hold the old decoder through their own shared pointer, so replacing it here does not
    // disturb them.
    if (!decoder_ || stamp_ != stamp) {
        decoder_ = std::make_shared<PocketSphinxDecoder>(model);
        stamp_ = stamp;
    }
    return decoder_;
}

}  // namespace qirelo
