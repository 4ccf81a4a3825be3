#pragma once

#include "base/log.h"
#include "base/thread_worker_pool.h"
#include "speech/speech.h"

namespace qirelo {

// Offline recognition needs no grant. The microphone counts as granted when
// GStreamer's device monitor lists at least one audio source. Linux keeps no
// decision to read at once: the status is always "not determined", and each
// request looks for a source on a thread of its own (starting GStreamer
// there the first time), so that the main thread never waits on the sound
// server.
class GstMicrophoneProbe : public SpeechPermissions {
public:
    explicit GstMicrophoneProbe(Log& log) : probe_(log, 1) {}

    void requestSpeechAuthorization(std::function<void(SpeechAuthorization)> handler) override;
    MicrophoneAuthorization microphoneStatus() override;
    // The handler runs on the probing thread.
    void requestMicrophoneAccess(std::function<void(bool)> handler) override;

private:
    ThreadWorkerPool probe_;  // joined when this goes
};

// Whether GStreamer lists an audio source now. Blocks while the sound server
// answers (up to a few seconds): never on the main thread.
bool audioSourcePresent();

}  // namespace qirelo
