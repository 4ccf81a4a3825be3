#include "speech/recognizer/recognizer_service.h"

#include <cmath>
#include <numbers>

#include "speech/recognizer/queued_request.h"

namespace qirelo {
namespace fs = std::filesystem;
using namespace recognizer;

namespace {

// What a check decodes: half a second of silence (what a microphone gives
// before anyone speaks, and what the loudness detector learns its floor
// from), a second of a tone at a third of full scale, and a second of
// silence, so that every kind of model has a word to decode and end.
AudioBuffer checkSound()
{
    AudioBuffer sound;
    sound.samples.assign(kAudioSampleRate / 2, 0);
    for (int i = 0; i < kAudioSampleRate; ++i) {
        const double phase = 2 * std::numbers::pi * 440.0 * i / kAudioSampleRate;
        sound.samples.push_back(static_cast<std::int16_t>(std::lround(0.3 * 32767 * std::sin(phase))));
    }
    sound.samples.resize(sound.samples.size() + kAudioSampleRate, 0);
    return sound;
}

}  // namespace

RecognizerService::RecognizerService(int socket, fs::path engineFolder, SerialQueue& queue, Log& log)
    : socket_(socket), engineFolder_(std::move(engineFolder)), queue_(queue), log_(log)
{
}

RecognizerService::~RecognizerService()
{
    for (auto& [number, run] : runs_)
        run.task->cancel();
    runs_.clear();
    speech_.clear();  // waits for the runs' threads
}

void RecognizerService::sayHello()
{
    write(FrameType::Hello, helloPayload());
}

void RecognizerService::write(FrameType type, std::string_view payload)
{
    const std::string frame = encodeFrame(type, payload);
    std::lock_guard<std::mutex> guard(writing_);
    if (!sendAll(socket_, frame))
        queue_.quit();  // the app has gone
}

OfflineSpeech& RecognizerService::speechFor(const fs::path& parent)
{
    auto& speech = speech_[parent];
    if (!speech)
        speech = std::make_unique<OfflineSpeech>(std::vector<fs::path>{parent}, engineFolder_, queue_, log_);
    return *speech;
}

void RecognizerService::handle(Frame frame)
{
    if (frame.type == FrameType::Check) {
        check(fs::path(frame.payload));
        return;
    }
    const auto part = splitRun(frame.payload);
    if (!part)
        return;
    const auto it = runs_.find(part->run);
    switch (frame.type) {
    case FrameType::Start:
        if (const auto folder = parseFolder(part->body); folder && it == runs_.end())
            start(part->run, *folder);
        return;
    case FrameType::Audio:
        if (it != runs_.end()) {
            if (auto buffer = parseAudio(part->body))
                it->second.request->append(*buffer);
        }
        return;
    case FrameType::EndAudio:
        if (it != runs_.end())
            it->second.request->endAudio();
        return;
    case FrameType::Cancel:
        if (it != runs_.end()) {
            it->second.task->cancel();
            runs_.erase(it);
        }
        return;
    default:
        return;
    }
}

void RecognizerService::start(std::uint32_t number, const fs::path& folder)
{
    // The recognisers tell Chinese text by the locale, the folder's name.
    const auto located = splitLocaleFolder(folder);
    auto recognizer = located ? speechFor(located->searchFolder).recognizers().forLocale(located->locale) : nullptr;
    if (!recognizer) {
        write(FrameType::Failed, withRun(number, kNoModelMessage));
        return;
    }
    auto audio = recognizer->makeRequest();
    if (auto queued = std::dynamic_pointer_cast<QueuedRequest>(audio)) {
        queued->onTaken([this, number] { write(FrameType::Heard, withRun(number)); });
        // A long sentence decoded on a slow machine takes no audio for a
        // while: the app is told, and waits longer.
        queued->onDecoding([this, number](std::chrono::milliseconds length) {
            write(FrameType::Decoding, withRun(number, decodingPayload(length)));
        });
    }
    auto task = recognizer->startTask(audio, [this, number](std::optional<RecognitionResult> result,
                                                            std::optional<std::string> error) {
        if (result)
            write(FrameType::Result, withRun(number, resultPayload(*result)));
        if (error)
            write(FrameType::Failed, withRun(number, *error));
        if ((result && result->isFinal) || error)
            runs_.erase(number);
    });
    runs_[number] = {std::move(audio), std::move(task)};
}

void RecognizerService::check(const fs::path& folder)
{
    std::string problem;
    if (!localeModelIn(folder, &problem)) {
        write(FrameType::Checked, problem.empty() ? kNoModelMessage : problem);
        return;
    }
    const auto located = splitLocaleFolder(folder);
    auto recognizer = located ? speechFor(located->searchFolder).recognizers().forLocale(located->locale) : nullptr;
    if (!recognizer) {
        write(FrameType::Checked, kNoModelMessage);
        return;
    }
    auto audio = recognizer->makeRequest();
    audio->append(checkSound());
    audio->endAudio();
    // The run loads the model on its own thread and reports here.
    auto task = recognizer->startTask(audio, [this](std::optional<RecognitionResult> result,
                                                    std::optional<std::string> error) {
        if (error)
            write(FrameType::Checked, *error);
        else if (result && result->isFinal)
            write(FrameType::Checked, "");
    });
    runs_[0] = {std::move(audio), std::move(task)};
}

}  // namespace qirelo
