/*
 * Carries one run's audio from the audio thread to the recogniser process. One lock guards the
 * process, the waiting buffers and the send times, so a buffer arriving during attach() goes out
 * after those that waited.
 */
#include "speech/client/remote_request.h"

#include "speech/protocol/recognizer_protocol.h"

namespace qirelo {
using namespace recognizer;

void RemoteRequest::append(const AudioBuffer& buffer)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (ended_)
        return;
    if (!process_) {
        waiting_.push_back(buffer);
        return;
    }
    sendLocked(buffer);
}

void RemoteRequest::endAudio()
{
    std::lock_guard<std::mutex> guard(lock_);
    if (ended_)
        return;
    ended_ = true;
    if (process_)
        process_->send(encodeFrame(FrameType::EndAudio, withRun(run_)));
}

void RemoteRequest::attach(std::shared_ptr<RecognizerProcess> process, std::uint32_t run)
{
    std::lock_guard<std::mutex> guard(lock_);
    process_ = std::move(process);
    run_ = run;
    for (const auto& buffer : waiting_)
        sendLocked(buffer);
    waiting_.clear();
    // The audio ended before there was a process, so endAudio() could send nothing; the end goes
    // now, behind the last waiting buffer.
    if (ended_)
        process_->send(encodeFrame(FrameType::EndAudio, withRun(run_)));
}

void RemoteRequest::detach()
{
    std::lock_guard<std::mutex> guard(lock_);
    process_.reset();
    // Makes later append() and endAudio() calls do nothing.
    ended_ = true;
    sent_.clear();
}

// Each call removes one send time, so it must come once for each buffer taken.
void RemoteRequest::heard()
{
    std::lock_guard<std::mutex> guard(lock_);
    if (!sent_.empty())
        sent_.pop_front();
}

std::optional<RemoteRequest::Clock::time_point> RemoteRequest::oldestUnheard()
{
    std::lock_guard<std::mutex> guard(lock_);
    if (sent_.empty())
        return std::nullopt;
    return sent_.front();
}

void RemoteRequest::sendLocked(const AudioBuffer& buffer)
{
    process_->send(encodeFrame(FrameType::Audio, withRun(run_, audioPayload(buffer))));
    sent_.push_back(Clock::now());
}

}  // namespace qirelo
