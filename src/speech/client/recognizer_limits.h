#pragma once

#include <chrono>

namespace qirelo {

// Once no run has been going for this long, the recogniser process is let
// go (it gives back the model's memory); the next run starts another.
inline constexpr std::chrono::seconds kRecognizerIdleExit{600};
// Audio the decoder has not taken this long after it was sent means the
// process hangs: it is killed and the run ends. Before a run's first buffer
// is taken, its model may still be loading, and the longer limit holds.
inline constexpr std::chrono::seconds kRecognizerStallLimit{15};
inline constexpr std::chrono::seconds kRecognizerLoadLimit{120};
// A decoder that says it begins decoding a stretch of audio at once (a
// whole sentence) takes no audio meanwhile: it is given the stall limit
// plus this many times the stretch's length (a machine this much slower
// than real time) before it counts as hung.
inline constexpr int kRecognizerDecodeSlowdown = 4;

// The limits above, shorter in tests. Plain values: any thread.
struct RecognizerLimits {
    std::chrono::milliseconds idleExit = kRecognizerIdleExit;
    std::chrono::milliseconds stall = kRecognizerStallLimit;
    std::chrono::milliseconds load = kRecognizerLoadLimit;
};

}  // namespace qirelo
