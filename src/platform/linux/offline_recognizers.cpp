/*
 * Recognises speech offline with PocketSphinx. forLocale() finds a model folder and makes a
 * recogniser; its startTask() starts a DecodingTask on a thread of its own. The audio thread fills
 * a QueuedRequest, the task thread drains it into the decoder, and results go back through the
 * main queue. Tasks of one recogniser share a Decoder, and its mutex lets one of them run at a
 * time. A task ends on cancel, at the end of the audio, or after enough silence following speech.
 */
#include "platform/linux/offline_recognizers.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <pocketsphinx.h>

#include "speech/speech_model.h"

namespace qirelo {
namespace {

// Turns silence in seconds into a number of samples; a buffer of 1,024 samples lasts 64 ms.
constexpr int kSampleRate = 16000;

// Audio waiting for the decoder. append() comes from the audio thread and
// holds the lock only to queue the buffer.
class QueuedRequest : public RecognitionRequest {
public:
    void append(const AudioBuffer& buffer) override
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Audio that arrives after endAudio() is dropped, so Ended is final once the queue is
            // empty.
            if (ended_)
                return;
            buffers_.push_back(buffer);
        }
        wake_.notify_one();
    }

    void endAudio() override
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            ended_ = true;
        }
        wake_.notify_one();
    }

    // Takes no lock, so the notice can fall just before next() goes to sleep. The 100 ms limit on
    // that wait bounds the delay.
    void wakeUp() { wake_.notify_all(); }

    // The next buffer; none when audio has ended and everything was taken,
    // or when `stop` is set, or after a short wait with nothing new.
    enum class Next { Buffer, Ended, Idle };
    Next next(AudioBuffer& out, const std::atomic<bool>& stop)
    {
        std::unique_lock<std::mutex> guard(lock_);
        wake_.wait_for(guard, std::chrono::milliseconds(100),
                       [&] { return !buffers_.empty() || ended_ || stop.load(); });
        // Queued buffers come before Ended, so nothing recorded before endAudio() is lost. They
        // are also handed out when stop is set, which is why run() looks at the flag again after
        // each call.
        if (!buffers_.empty()) {
            out = std::move(buffers_.front());
            buffers_.pop_front();
            return Next::Buffer;
        }
        return ended_ ? Next::Ended : Next::Idle;
    }

private:
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<AudioBuffer> buffers_;
    bool ended_ = false;
};

// One PocketSphinx decoder, loaded once and used by one task at a time.
class Decoder {
public:
    explicit Decoder(SpeechModel model) : model_(std::move(model)) {}
    ~Decoder()
    {
        if (ps_)
            ps_free(ps_);
    }

    // Held by a task from before loading until its thread is done, since the decoder carries the
    // state of the current utterance.
    std::mutex inUse;

    // Call with inUse held. Loading is tried once: a failure is remembered, and later tasks get
    // null without another attempt.
    ps_decoder_t* get()
    {
        if (ps_ || failed_)
            return ps_;
        const std::string hmm = model_.acousticModel.string();
        const std::string dict = model_.dictionary.string();
        // A grammar wins over a language model. Without a grammar the language model must be set,
        // as it is dereferenced unchecked.
        const std::string grammarOrLm = (model_.grammar ? *model_.grammar : *model_.languageModel).string();
        cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-dict", dict.c_str(),
                                       model_.grammar ? "-jsgf" : "-lm", grammarOrLm.c_str(), "-logfn", "/dev/null",
                                       nullptr);
        if (config) {
            ps_ = ps_init(config);
            cmd_ln_free_r(config);
        }
        failed_ = ps_ == nullptr;
        return ps_;
    }

private:
    SpeechModel model_;
    ps_decoder_t* ps_ = nullptr;
    bool failed_ = false;
};

bool isAsciiSpace(char c)
{
    return c == ' ';
}

// Works byte by byte, which is fine for UTF-8: no byte of a multi-byte character equals a space.
std::string withoutSpaces(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (!isAsciiSpace(c))
            out += c;
    }
    return out;
}

class DecodingTask : public RecognitionTask, public std::enable_shared_from_this<DecodingTask> {
public:
    DecodingTask(std::shared_ptr<Decoder> decoder, std::shared_ptr<QueuedRequest> request, RecognitionHandler handler,
                 MainQueue& mainQueue, bool chinese)
        : decoder_(std::move(decoder)), request_(std::move(request)), handler_(std::move(handler))
        , mainQueue_(mainQueue), chinese_(chinese)
    {
    }

    // The thread holds the task until it ends, at its next look at the
    // cancel flag at the latest.
    void begin()
    {
        // shared_from_this() needs an owning shared_ptr, so this cannot move into the constructor.
        std::thread([self = shared_from_this()] { self->run(); }).detach();
    }

    void cancel() override
    {
        // The flag is set before the wake-up, so a woken thread sees it.
        cancelled_ = true;
        request_->wakeUp();
    }

    ~DecodingTask() override = default;

private:
    // Hands one report to the main thread, unless the task was cancelled by
    // the time it gets there.
    void report(std::optional<RecognitionResult> result, std::optional<std::string> error)
    {
        // The flag is read on the main thread, just before the handler, so a cancel made there
        // also silences reports already queued.
        mainQueue_.post([self = shared_from_this(), result = std::move(result), error = std::move(error)] {
            if (!self->cancelled_)
                self->handler_(result, error);
        });
    }

    // The text so far: the utterances already closed plus the current guess, which may still
    // change.
    std::string textWith(const std::string& current) const
    {
        std::vector<std::string> parts = finished_;
        if (!current.empty())
            parts.push_back(current);
        return joinUtterances(parts, chinese_);
    }

    // The hypothesis is read after the utterance is closed, when the decoder has its final one. An
    // empty result adds nothing.
    void endUtterance(ps_decoder_t* ps)
    {
        ps_end_utt(ps);
        const char* hyp = ps_get_hyp(ps, nullptr);
        if (hyp && *hyp)
            finished_.emplace_back(hyp);
    }

    void run()
    {
        if (!decoder_) {
            report(std::nullopt, std::string("没有可用的语音模型"));
            return;
        }
        std::lock_guard<std::mutex> guard(decoder_->inUse);
        // The wait for the decoder can be long, so a task cancelled meanwhile leaves before
        // loading or decoding anything.
        if (cancelled_)
            return;
        ps_decoder_t* ps = decoder_->get();
        if (!ps) {
            report(std::nullopt, std::string("无法加载语音模型"));
            return;
        }
        ps_start_utt(ps);
        bool inUtterance = true;
        bool speechSeen = false;
        bool wasInSpeech = false;
        long silentSamples = 0;
        std::string reported;
        AudioBuffer buffer;
        while (!cancelled_) {
            const auto next = request_->next(buffer, cancelled_);
            if (cancelled_)
                break;
            if (next == QueuedRequest::Next::Idle)
                continue;
            if (next == QueuedRequest::Next::Ended)
                break;
            // After a pause the next utterance opens only when more audio arrives, so ending there
            // leaves no empty one to close.
            if (!inUtterance) {
                ps_start_utt(ps);
                inUtterance = true;
            }
            // The last two arguments ask for a full search and say that this is only a part of the
            // utterance.
            ps_process_raw(ps, buffer.samples.data(), buffer.samples.size(), FALSE, FALSE);
            const bool inSpeech = ps_get_in_speech(ps);
            if (inSpeech) {
                speechSeen = true;
                silentSamples = 0;
            } else {
                // Counts samples since speech was last heard; 16,000 of them make one second. Any
                // speech sets it back to 0.
                silentSamples += static_cast<long>(buffer.samples.size());
            }
            const char* hyp = ps_get_hyp(ps, nullptr);
            std::string text = textWith(hyp ? hyp : "");
            if (wasInSpeech && !inSpeech) {
                // The recogniser's own end of an utterance at a pause: keep
                // what it heard and go on listening.
                endUtterance(ps);
                inUtterance = false;
                text = textWith("");
            }
            wasInSpeech = inSpeech;
            // Most buffers need not change the text, so only a new wording is posted.
            if (text != reported) {
                reported = text;
                report(RecognitionResult{text, false}, std::nullopt);
            }
            // speechSeen keeps the quiet before the first word from ending the dictation.
            if (speechSeen && silentSamples >= static_cast<long>(kEndOfDictationSilenceSeconds * kSampleRate))
                break;
        }
        // Also done after a cancel: the decoder is shared, and the next task must be able to start
        // an utterance.
        if (inUtterance)
            endUtterance(ps);
        if (!cancelled_)
            report(RecognitionResult{textWith(""), true}, std::nullopt);
    }

    std::shared_ptr<Decoder> decoder_;
    std::shared_ptr<QueuedRequest> request_;
    RecognitionHandler handler_;
    // Held by reference, so the queue must outlive the detached threads.
    MainQueue& mainQueue_;
    bool chinese_;
    std::atomic<bool> cancelled_{false};
    std::vector<std::string> finished_;
};

class PocketSphinxRecognizer : public SpeechRecognizer {
public:
    PocketSphinxRecognizer(std::filesystem::path folder, std::string locale, MainQueue& mainQueue)
        : folder_(std::move(folder)), locale_(std::move(locale)), mainQueue_(mainQueue) {}

    // Looks at the folder on each call, so a model added later is noticed.
    bool isAvailable() const override { return speechModelIn(folder_).has_value(); }

    std::shared_ptr<RecognitionRequest> makeRequest() override { return std::make_shared<QueuedRequest>(); }

    std::shared_ptr<RecognitionTask> startTask(std::shared_ptr<RecognitionRequest> request,
                                               RecognitionHandler handler) override
    {
        auto queued = std::dynamic_pointer_cast<QueuedRequest>(request);
        auto model = speechModelIn(folder_);
        // Once made, the decoder is kept for later tasks. While there is no model, each new task
        // looks again.
        if (!decoder_ && model)
            decoder_ = std::make_shared<Decoder>(*model);
        // A prefix test: "zh-CN" counts as Chinese, "en-US" does not.
        auto task = std::make_shared<DecodingTask>(decoder_, queued ? queued : std::make_shared<QueuedRequest>(),
                                                   std::move(handler), mainQueue_, locale_.rfind("zh", 0) == 0);
        task->begin();  // without a model it reports an error at once
        return task;
    }

private:
    std::filesystem::path folder_;
    std::string locale_;
    MainQueue& mainQueue_;
    std::shared_ptr<Decoder> decoder_;  // loaded once, by the first task that runs
};

}  // namespace

// Chinese drops all spaces, so "打开 灯" and "关 门" give "打开灯关门". Otherwise one space goes between
// non-empty parts: "open" and "the door" give "open the door".
std::string joinUtterances(const std::vector<std::string>& parts, bool chinese)
{
    std::string out;
    for (const auto& part : parts) {
        if (chinese) {
            out += withoutSpaces(part);
        } else {
            if (!out.empty() && !part.empty())
                out += ' ';
            out += part;
        }
    }
    return out;
}

// The first search folder with a model for exactly this locale name wins, so their order is the
// priority. Null when none has one.
std::shared_ptr<SpeechRecognizer> OfflineRecognizers::forLocale(const std::string& locale)
{
    for (const auto& folder : searchFolders_) {
        if (speechModelIn(folder / locale))
            return std::make_shared<PocketSphinxRecognizer>(folder / locale, locale, mainQueue_);
    }
    return nullptr;
}

}  // namespace qirelo
