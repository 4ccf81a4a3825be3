#include "speech/recognizer/utterance_detector.h"

#include <algorithm>

namespace qirelo {
namespace {

// -45 dBFS: below it nothing counts as speech, however quiet the room.
constexpr double kMinSpeechEnergy = 32768.0 * 32768.0 * 3.16e-5;
// Ten times the noise (10 dB) is speech.
constexpr double kAboveNoise = 10.0;
// How fast the noise estimate follows quiet frames.
constexpr double kNoiseAdapt = 0.05;
// How fast it creeps up under a sound that never goes quiet: about 0.4 dB a
// second, so speech of a few seconds stays speech while a fan that starts
// up becomes background within half a minute.
constexpr double kNoiseCreep = 1.002;

double meanSquare(std::span<const std::int16_t> samples)
{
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
    // The first frame is taken for the background: a microphone opens
    // before the user speaks.
    if (noiseFloor_ < 0)
        noiseFloor_ = energy;
    lastLoud_ = energy > std::max(kMinSpeechEnergy, noiseFloor_ * kAboveNoise);
    if (!lastLoud_)
        noiseFloor_ += kNoiseAdapt * (energy - noiseFloor_);
    else
        noiseFloor_ = std::min(energy, noiseFloor_ * kNoiseCreep + 1);

    if (!inUtterance_) {
        loudRun_ = lastLoud_ ? loudRun_ + 1 : 0;
        if (loudRun_ >= kStartFrames) {
            inUtterance_ = true;
            utteranceFrames_ = loudRun_;
            quietRun_ = 0;
            loudRun_ = 0;
            return Event::Start;
        }
        return lastLoud_ ? Event::Loud : Event::Quiet;
    }

    ++utteranceFrames_;
    quietRun_ = lastLoud_ ? 0 : quietRun_ + 1;
    if (quietRun_ >= kEndFrames || utteranceFrames_ >= kMaxUtteranceFrames) {
        inUtterance_ = false;
        quietRun_ = 0;
        utteranceFrames_ = 0;
        return Event::End;
    }
    return lastLoud_ ? Event::Loud : Event::Quiet;
}

}  // namespace qirelo
