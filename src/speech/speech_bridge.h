#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/main_queue.h"
#include "platform/speech.h"
#include "platform/web_engine.h"

namespace qirelo {

// Turns the user's speech into text for the page: Mandarin ("zh-CN") from
// the default microphone. One instance for the process, shared(); tests make
// their own with fake platform parts.
class SpeechBridge {
public:
    using PermissionCompletion = std::function<void(bool ok, const std::string& message)>;

    static constexpr const char* kLocale = "zh-CN";
    static constexpr const char* kSpeechNotAuthorized =
        "语音识别未授权：系统设置 → 隐私与安全性 → 语音识别 → 勾选「Corvanne」";
    static constexpr const char* kMicrophoneNotAuthorized =
        "麦克风未授权：系统设置 → 隐私与安全性 → 麦克风 → 勾选「Corvanne」";

    // The process's bridge, created on first use from any thread.
    static SpeechBridge& shared();

    SpeechBridge(SpeechRecognizers& recognizers, SpeechPermissions& permissions, MainQueue& mainQueue);

    SpeechBridge(const SpeechBridge&) = delete;
    SpeechBridge& operator=(const SpeechBridge&) = delete;

    // A recogniser exists for "zh-CN" and can be used now.
    bool available() const;

    // Speech recognition first, then the microphone. The completion runs
    // once, on the main thread, always later than this call returns.
    void ensurePermission(PermissionCompletion completion);

    // Where recognised text goes; the bridge never keeps the view alive.
    // Main thread only.
    std::weak_ptr<WebEngine> webView;

private:
    void checkMicrophone(SpeechAuthorization speech, PermissionCompletion completion);

    std::shared_ptr<SpeechRecognizer> recognizer_;
    SpeechPermissions& permissions_;
    MainQueue& mainQueue_;
};

}  // namespace qirelo
