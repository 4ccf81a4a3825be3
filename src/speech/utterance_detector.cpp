/*
 * Splits a stream of audio into utterances by loudness. Each frame's mean energy is compared with
 * a threshold that follows the background noise, and run counters kept between calls decide where
 * speech starts and ends, so frames must arrive in order.
 */
#include "speech/utterance_detector.h"

#include <algorithm>

namespace qirelo {
namespace {

// -45 dBFS: below it nothing counts as speech, however quiet the room.
constexpr double kMinSpeechEnergy = 32768.0 * 32768.0 * 3.16e-5;
// Ten times the noise (10 dB) is speech.
constexpr double kAboveNoise = 10.0;
// How fast the noise estimate follows quiet frames.
constexpr double kNoiseAdapt = 0.05;

double meanSquare(std::span<const std::int16_t> samples)
{
    // An empty frame counts as quiet, and the division by zero is avoided.
    if (samples.empty())
        return 0;
    double sum = 0;
    for (const std::int16_t s : samples)
        sum += static_cast<double>(s) * s;
    return sum / static_cast<double>(samples.size());
}

}  // namespace

UtteranceDetector::Event UtteranceDetector::frame(std::span<const std::int16_t> samples)
{
    const double energy = meanSquare(samples);
    // A negative floor means no quiet frame has been measured yet. The minimum is about 33,930, so
    // a floor of 1,000 leaves it in force, while 10,000 raises the threshold to 100,000.
    const double threshold = std::max(kMinSpeechEnergy, noiseFloor_ < 0 ? 0.0 : noiseFloor_ * kAboveNoise);
    lastLoud_ = energy > threshold;
    // Loud frames are left out so that speech does not raise its own threshold. A floor of 1,000
    // and a quiet frame of 2,000 give 1,050.
    if (!lastLoud_)
        noiseFloor_ = noiseFloor_ < 0 ? energy : noiseFloor_ + kNoiseAdapt * (energy - noiseFloor_);

    if (!inUtterance_) {
        loudRun_ = lastLoud_ ? loudRun_ + 1 : 0;
        if (loudRun_ >= kStartFrames) {
            inUtterance_ = true;
            // The loud frames that led to the start count towards the maximum length.
            utteranceFrames_ = loudRun_;
            quietRun_ = 0;
            loudRun_ = 0;
            return Event::Start;
        }
        return lastLoud_ ? Event::Loud : Event::Quiet;
    }

    ++utteranceFrames_;
    quietRun_ = lastLoud_ ? 0 : quietRun_ + 1;
    // A loud frame resets the quiet run, so short pauses do not end an utterance; the length cap
    // ends it even in unbroken sound.
    if (quietRun_ >= kEndFrames || utteranceFrames_ >= kMaxUtteranceFrames) {
        inUtterance_ = false;
        quietRun_ = 0;
        utteranceFrames_ = 0;
        return Event::End;
    }
    return lastLoud_ ? Event::Loud : Event::Quiet;
}

}  // namespace qirelo
