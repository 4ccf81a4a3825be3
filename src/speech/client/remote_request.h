#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "speech/client/recognizer_process.h"
#include "speech/speech.h"

namespace qirelo {

// The audio of one run in the recogniser process. Until the run has a
// process, the audio waits here; from then on each buffer goes to the
// process as it comes, and the time it went is kept until the decoder says
// it took it (what the stall watchdog looks at). append() runs on the audio
// thread; everything else on the main thread.
class RemoteRequest : public RecognitionRequest {
public:
    using Clock = std::chrono::steady_clock;

    void append(const AudioBuffer& buffer) override;
    void endAudio() override;

    // The run has begun in `process` under the number `run`: what waited goes.
    void attach(std::shared_ptr<RecognizerProcess> process, std::uint32_t run);
    // The run is over; nothing more goes.
    void detach();
    // The decoder took the oldest buffer not yet taken.
    void heard();
    // When the oldest buffer the decoder has not taken went; none when it
    // has taken all.
    std::optional<Clock::time_point> oldestUnheard();

private:
    void sendLocked(const AudioBuffer& buffer);

    std::mutex lock_;
    std::shared_ptr<RecognizerProcess> process_;
    std::uint32_t run_ = 0;
    std::vector<AudioBuffer> waiting_;
    std::deque<Clock::time_point> sent_;
    bool ended_ = false;
};

}  // namespace qirelo
