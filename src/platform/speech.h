#pragma once

#include <functional>
#include <memory>
#include <string>

namespace qirelo {

// A recogniser for one language, ready to be used or not.
class SpeechRecognizer {
public:
    virtual ~SpeechRecognizer() = default;
    // Whether recognition can be used right now; asked afresh each time.
    virtual bool isAvailable() const = 0;
};

class SpeechRecognizers {
public:
    virtual ~SpeechRecognizers() = default;
    // The recogniser for a locale such as "zh-CN"; none when there is no
    // model for it.
    virtual std::shared_ptr<SpeechRecognizer> forLocale(const std::string& locale) = 0;
};

// Raw values as the permission system reports them.
enum class SpeechAuthorization { NotDetermined = 0, Denied = 1, Restricted = 2, Authorized = 3 };
enum class MicrophoneAuthorization { NotDetermined = 0, Restricted = 1, Denied = 2, Authorized = 3 };

class SpeechPermissions {
public:
    virtual ~SpeechPermissions() = default;
    // The handler runs once, on any thread, possibly before this returns.
    virtual void requestSpeechAuthorization(std::function<void(SpeechAuthorization)> handler) = 0;
    // The current microphone status, at once.
    virtual MicrophoneAuthorization microphoneStatus() = 0;
    // The handler runs once, on any thread, with whether access was granted.
    virtual void requestMicrophoneAccess(std::function<void(bool)> handler) = 0;
};

}  // namespace qirelo
