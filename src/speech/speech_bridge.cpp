#include "speech/speech_bridge.h"

#include <utility>

namespace qirelo {

SpeechBridge::SpeechBridge(SpeechRecognizers& recognizers, SpeechPermissions& permissions, MainQueue& mainQueue)
    : recognizer_(recognizers.forLocale(kLocale))
    , permissions_(permissions)
    , mainQueue_(mainQueue)
{
}

bool SpeechBridge::available() const
{
    return recognizer_ && recognizer_->isAvailable();
}

void SpeechBridge::ensurePermission(PermissionCompletion completion)
{
    auto& queue = mainQueue_;
    permissions_.requestSpeechAuthorization(
        [this, &queue, completion = std::move(completion)](SpeechAuthorization status) mutable {
            // Any thread: hand the answer to the main thread and do nothing else.
            queue.post([this, status, completion = std::move(completion)]() mutable {
                checkMicrophone(status, std::move(completion));
            });
        });
}

void SpeechBridge::checkMicrophone(SpeechAuthorization speech, PermissionCompletion completion)
{
    if (speech != SpeechAuthorization::Authorized) {
        completion(false, kSpeechNotAuthorized);
        return;
    }
    switch (permissions_.microphoneStatus()) {
    case MicrophoneAuthorization::Authorized:
        completion(true, "");
        return;
    case MicrophoneAuthorization::NotDetermined: {
        auto& queue = mainQueue_;
        permissions_.requestMicrophoneAccess([&queue, completion = std::move(completion)](bool granted) mutable {
            queue.post([granted, completion = std::move(completion)] {
                completion(granted, granted ? "" : kMicrophoneNotAuthorized);
            });
        });
        return;
    }
    default:
        completion(false, kMicrophoneNotAuthorized);
    }
}

}  // namespace qirelo
