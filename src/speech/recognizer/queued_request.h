#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "speech/speech.h"

namespace qirelo {

// Audio waiting for a decoder: the hand-over from the microphone's thread to
// the decoding thread. append() holds the lock only to queue the buffer.
class QueuedRequest : public RecognitionRequest {
public:
    void append(const AudioBuffer& buffer) override
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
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

    void wakeUp() { wake_.notify_all(); }

    // Called on the decoding thread each time it takes a buffer. Set before
    // the decoding starts.
    void onTaken(std::function<void()> taken) { taken_ = std::move(taken); }
    // Called on the decoding thread before it decodes this much audio at
    // once, which takes no buffer meanwhile. Set before the decoding starts.
    void onDecoding(std::function<void(std::chrono::milliseconds audio)> decoding)
    {
        decoding_ = std::move(decoding);
    }
    void decoding(std::size_t samples) const
    {
        if (decoding_)
            decoding_(std::chrono::milliseconds(samples * 1000 / kAudioSampleRate));
    }

    // The next buffer; none when audio has ended and everything was taken,
    // or when `stop` is set, or after a short wait with nothing new.
    enum class Next { Buffer, Ended, Idle };
    Next next(AudioBuffer& out, const std::atomic<bool>& stop)
    {
        std::unique_lock<std::mutex> guard(lock_);
        wake_.wait_for(guard, std::chrono::milliseconds(100),
                       [&] { return !buffers_.empty() || ended_ || stop.load(); });
        if (!buffers_.empty()) {
            out = std::move(buffers_.front());
            buffers_.pop_front();
            if (taken_) {
                guard.unlock();
                taken_();
            }
            return Next::Buffer;
        }
        return ended_ ? Next::Ended : Next::Idle;
    }

private:
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<AudioBuffer> buffers_;
    bool ended_ = false;
    std::function<void()> taken_;
    std::function<void(std::chrono::milliseconds)> decoding_;
};

}  // namespace qirelo
