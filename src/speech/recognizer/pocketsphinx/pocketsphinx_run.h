#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include <string>

#include "speech/recognizer/offline_recognizers.h"
#include "speech/recognizer/recognition_run.h"
#include "speech/models/speech_model.h"

struct ps_decoder_s;

namespace qirelo {

// One PocketSphinx decoder, loaded by the first run that uses it and used
// by one run at a time.
class PocketSphinxDecoder {
public:
    explicit PocketSphinxDecoder(SpeechModel model) : model_(std::move(model)) {}
    ~PocketSphinxDecoder();
    PocketSphinxDecoder(const PocketSphinxDecoder&) = delete;
    PocketSphinxDecoder& operator=(const PocketSphinxDecoder&) = delete;

    const SpeechModel& model() const { return model_; }

    std::mutex inUse;
    // Loads on first use; null when the model does not load. Under inUse.
    ps_decoder_s* get();
    // Whether loading was tried and failed; any thread, without inUse.
    bool failed() const { return failed_; }

    // What the user is told when PocketSphinx does not load a model.
    static constexpr const char* kLoadProblem = "PocketSphinx 无法加载这个模型（声学模型、词典或语言模型有误）";

private:
    SpeechModel model_;
    ps_decoder_s* ps_ = nullptr;
    std::atomic<bool> failed_{false};
};

// A run on PocketSphinx: its own voice-activity detection ends an utterance
// at a pause; the next one starts with the next sound.
class PocketSphinxRun : public RecognitionRun {
public:
    PocketSphinxRun(std::shared_ptr<PocketSphinxDecoder> decoder, std::shared_ptr<QueuedRequest> request,
                    RecognitionHandler handler, MainQueue& mainQueue, bool chinese)
        : RecognitionRun(std::move(request), std::move(handler), mainQueue, chinese), decoder_(std::move(decoder))
    {
    }

private:
    void run() override;

    std::shared_ptr<PocketSphinxDecoder> decoder_;
};

// PocketSphinx behind the recognisers: one decoder, kept while its model's
// files stay the same. Main thread.
class PocketSphinxEngine : public SpeechModelEngine {
public:
    // Why not, once the decoder for these files failed to load.
    std::optional<std::string> whyNotUsable(const SpeechModel& model) override;
    std::shared_ptr<RecognitionRun> makeRun(const SpeechModel& model, std::shared_ptr<QueuedRequest> request,
                                            RecognitionHandler handler, MainQueue& mainQueue, bool chinese) override;

private:
    std::shared_ptr<PocketSphinxDecoder> decoderFor(const SpeechModel& model);

    std::shared_ptr<PocketSphinxDecoder> decoder_;
    std::string stamp_;  // of the files decoder_ reads
};

}  // namespace qirelo
