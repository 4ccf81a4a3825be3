#pragma once

#include "platform/speech.h"

namespace qirelo {

// Offline recognition needs no grant. The microphone counts as granted when
// GStreamer's device monitor lists at least one audio source.
class GstSpeechPermissions : public SpeechPermissions {
public:
    void requestSpeechAuthorization(std::function<void(SpeechAuthorization)> handler) override;
    MicrophoneAuthorization microphoneStatus() override;
    void requestMicrophoneAccess(std::function<void(bool)> handler) override;
};

}  // namespace qirelo
