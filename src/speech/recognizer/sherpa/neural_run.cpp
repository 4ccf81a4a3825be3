#include "speech/recognizer/sherpa/neural_run.h"

#include <chrono>
#include <deque>
#include <vector>

#include "speech/recognizer/utterance_detector.h"

namespace qirelo::sherpa {
namespace {

using Clock = std::chrono::steady_clock;

// Lead-in kept before an utterance's first loud frame: the soft start of
// a word.
constexpr std::size_t kLeadInFrames = 15;  // 300 ms

// Silence fed to a streaming model when its audio ends, so that it decodes
// the last word. A transducer decodes only whole chunks of its encoder's T
// feature frames (39 to 77 frames, 10 ms each, in the published models). A
// streaming Paraformer decodes whole chunks of 61 frames, and the last 3
// stacked frames (18 frames) of each only with the chunk after; told that
// its input is final, it decodes a chunk that is not whole, but still needs
// those frames to be followed. A second of silence completes either.
constexpr std::size_t kTailPaddingSamples = kAudioSampleRate;

void appendAsFloat(std::vector<float>& out, std::span<const std::int16_t> samples)
{
    out.reserve(out.size() + samples.size());
    for (const std::int16_t s : samples)
        out.push_back(static_cast<float>(s) / 32768.0f);
}

std::string decodeOnce(const LoadedNeuralModel& model, const std::vector<float>& samples)
{
    const SherpaOnnxLibrary& library = *model.library;
    const OfflineStream* stream = library.createOfflineStream(model.offline);
    if (!stream)
        return {};
    library.acceptWaveformOffline(stream, kAudioSampleRate, samples.data(), static_cast<std::int32_t>(samples.size()));
    library.decodeOfflineStream(model.offline, stream);
    std::string text;
    if (const OfflineRecognizerResult* result = library.getOfflineStreamResult(stream)) {
        text = result->text ? result->text : "";
        library.destroyOfflineRecognizerResult(result);
    }
    library.destroyOfflineStream(stream);
    return text;
}

std::string onlineText(const LoadedNeuralModel& model, const OnlineStream* stream)
{
    const SherpaOnnxLibrary& library = *model.library;
    std::string text;
    if (const OnlineRecognizerResult* result = library.getOnlineStreamResult(model.online, stream)) {
        text = result->text ? result->text : "";
        library.destroyOnlineRecognizerResult(result);
    }
    return text;
}

}  // namespace

void NeuralRun::run()
{
    std::string problem;
    const auto model = slot_->get(problem);
    if (cancelled_)
        return;
    if (!model) {
        report(std::nullopt, problem);
        return;
    }
    std::lock_guard<std::mutex> guard(model->inUse);
    if (cancelled_)
        return;
    try {
        if (model->online)
            runStreaming(*model);
        else
            runUtterances(*model);
    } catch (...) {
        // The engine reports its own failures by exceptions in places; the
        // run ends with what it heard.
        report(std::nullopt, std::string("语音识别出错"));
    }
}

void NeuralRun::runUtterances(LoadedNeuralModel& model)
{
    UtteranceDetector detector;
    SilenceClock silence;
    std::deque<std::vector<std::int16_t>> leadIn;
    std::vector<std::int16_t> frame;
    std::vector<float> utterance;
    bool grown = false;
    Clock::time_point lastDecode{};

    const auto endUtterance = [&] {
        request_->decoding(utterance.size());
        finishUtterance(decodeOnce(model, utterance));
        utterance.clear();
        grown = false;
        reportPartial("");
    };
    const auto takeFrame = [&] {
        const auto event = detector.frame(frame);
        silence.add(frame.size(), detector.lastFrameLoud());
        if (event == UtteranceDetector::Event::Start) {
            for (const auto& earlier : leadIn)
                appendAsFloat(utterance, earlier);
            leadIn.clear();
            appendAsFloat(utterance, frame);
            grown = true;
        } else if (event == UtteranceDetector::Event::End) {
            appendAsFloat(utterance, frame);
            endUtterance();
        } else if (detector.inUtterance()) {
            appendAsFloat(utterance, frame);
            grown = true;
        } else {
            leadIn.push_back(frame);
            if (leadIn.size() > kLeadInFrames)
                leadIn.pop_front();
        }
        frame.clear();
    };

    AudioBuffer buffer;
    bool ended = false;
    while (!silence.runIsOver()) {
        const auto audio = nextAudio(buffer);
        if (audio == Audio::Cancelled)
            return;
        if (audio == Audio::Ended) {
            ended = true;
            break;
        }
        for (const std::int16_t sample : buffer.samples) {
            frame.push_back(sample);
            if (frame.size() == UtteranceDetector::kFrameSamples)
                takeFrame();
            if (silence.runIsOver())
                break;
        }
        if (detector.inUtterance() && grown && Clock::now() - lastDecode >= kPartialInterval) {
            request_->decoding(utterance.size());
            reportPartial(decodeOnce(model, utterance));
            lastDecode = Clock::now();
            grown = false;
        }
    }
    if (ended && !frame.empty() && detector.inUtterance())
        appendAsFloat(utterance, frame);
    if (!utterance.empty())
        endUtterance();
    reportFinal();
}

void NeuralRun::runStreaming(LoadedNeuralModel& model)
{
    const SherpaOnnxLibrary& library = *model.library;
    const OnlineStream* stream = library.createOnlineStream(model.online);
    if (!stream) {
        report(std::nullopt, std::string("语音识别出错"));
        return;
    }
    struct StreamGuard {
        const SherpaOnnxLibrary& library;
        const OnlineStream* stream;
        ~StreamGuard() { library.destroyOnlineStream(stream); }
    } guard{library, stream};

    UtteranceDetector detector;
    SilenceClock silence;
    std::vector<float> samples;
    const auto decodeReady = [&] {
        while (library.isOnlineStreamReady(model.online, stream))
            library.decodeOnlineStream(model.online, stream);
    };

    AudioBuffer buffer;
    while (!silence.runIsOver()) {
        const auto audio = nextAudio(buffer);
        if (audio == Audio::Cancelled)
            return;
        if (audio == Audio::Ended)
            break;
        // The loudness detector only keeps the clock for the end of the run.
        const std::span<const std::int16_t> all(buffer.samples);
        for (std::size_t at = 0; at < all.size(); at += UtteranceDetector::kFrameSamples) {
            const auto part = all.subspan(at, std::min(UtteranceDetector::kFrameSamples, all.size() - at));
            detector.frame(part);
            silence.add(part.size(), detector.lastFrameLoud());
        }
        samples.clear();
        appendAsFloat(samples, all);
        library.onlineStreamAcceptWaveform(stream, kAudioSampleRate, samples.data(),
                                           static_cast<std::int32_t>(samples.size()));
        decodeReady();
        const std::string current = onlineText(model, stream);
        if (library.onlineStreamIsEndpoint(model.online, stream)) {
            finishUtterance(current);
            library.onlineStreamReset(model.online, stream);
            reportPartial("");
        } else {
            reportPartial(current);
        }
    }
    // What is still in the stream is the last utterance: the stream is told
    // that no more audio follows, where the library takes that option, and
    // given the silence that completes its last chunk.
    if (library.onlineStreamSetOption)
        library.onlineStreamSetOption(stream, "is_final", "1");
    const std::vector<float> tail(kTailPaddingSamples, 0.0f);
    library.onlineStreamAcceptWaveform(stream, kAudioSampleRate, tail.data(), static_cast<std::int32_t>(tail.size()));
    library.onlineStreamInputFinished(stream);
    decodeReady();
    finishUtterance(onlineText(model, stream));
    reportFinal();
}

std::optional<std::string> OnnxModelEngine::whyNotUsable(const NeuralSpeechModel& model)
{
    engine_.openInBackground();
    if (auto missing = engine_.whyMissing())
        return missing;
    return slotFor(model)->failure();
}

std::shared_ptr<RecognitionRun> OnnxModelEngine::makeRun(const NeuralSpeechModel& model,
                                                         std::shared_ptr<QueuedRequest> request,
                                                         RecognitionHandler handler, MainQueue& mainQueue, bool chinese)
{
    return std::make_shared<NeuralRun>(slotFor(model), std::move(request), std::move(handler), mainQueue, chinese);
}

std::shared_ptr<NeuralModelSlot> OnnxModelEngine::slotFor(const NeuralSpeechModel& model)
{
    const std::string stamp = filesStamp(model);
    if (!slot_ || stamp_ != stamp) {
        slot_ = std::make_shared<NeuralModelSlot>(model, engine_);
        stamp_ = stamp;
    }
    return slot_;
}

}  // namespace qirelo::sherpa
