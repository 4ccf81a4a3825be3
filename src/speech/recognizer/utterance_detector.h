#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "speech/speech.h"

namespace qirelo {

// Cuts kAudioSampleRate audio into utterances by loudness alone (no model): a frame
// is loud when its energy stands 10 dB above the background noise it has
// learnt (from the first frame on) and above -45 dBFS; a few loud frames in a row begin an utterance,
// half a second of quiet ends it, and an utterance that never pauses is cut
// every 15 seconds so that no decode grows without bound.
class UtteranceDetector {
public:
    static constexpr std::size_t kFrameSamples = kAudioSampleRate / 50;  // 20 ms
    static constexpr int kStartFrames = 3;
    static constexpr int kEndFrames = 25;  // 500 ms of quiet
    static constexpr int kMaxUtteranceFrames = 750;  // 15 s

    enum class Event { Quiet, Loud, Start, End };

    // One frame of kFrameSamples samples (fewer at the very end is fine).
    // Start comes on the frame that makes the utterance; the frames before
    // it (kStartFrames - 1 of them, and what the caller keeps as lead-in)
    // belong to it too. End comes on the last frame of an utterance.
    Event frame(std::span<const std::int16_t> samples);

    bool inUtterance() const { return inUtterance_; }
    // Whether the latest frame was loud.
    bool lastFrameLoud() const { return lastLoud_; }

private:
    double noiseFloor_ = -1;  // mean square; negative until learnt
    int loudRun_ = 0;
    int quietRun_ = 0;
    int utteranceFrames_ = 0;
    bool inUtterance_ = false;
    bool lastLoud_ = false;
};

}  // namespace qirelo
