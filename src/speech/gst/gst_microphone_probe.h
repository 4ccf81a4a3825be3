#pragma once

#include "base/log.h"
#include "base/thread_worker_pool.h"
#include "speech/speech.h"

namespace qirelo {

// The microphone counts as there when GStreamer's device monitor lists at
// least one audio source. Each request looks on a thread of its own
// (starting GStreamer there the first time), so that the main thread never
// waits on the sound server.
class GstMicrophoneProbe : public SpeechPermissions {
public:
    explicit GstMicrophoneProbe(Log& log) : probe_(log, 1) {}

    // The handler runs on the probing thread.
    void requestMicrophoneAccess(std::function<void(std::optional<SpeechProblem>)> handler) override;

private:
    ThreadWorkerPool probe_;  // joined when this goes
};

// Whether GStreamer lists an audio source now: none when it does, else why
// not (no source, or GStreamer or its device monitor failed to start, in
// their words). Blocks while the sound server answers (up to a few
// seconds): never on the main thread.
std::optional<SpeechProblem> findAudioSource();

}  // namespace qirelo
