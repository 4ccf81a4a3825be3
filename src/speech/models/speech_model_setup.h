#pragma once

namespace qirelo {

// The menu item's title, in the application menu (QireloAI).
inline constexpr const char* kInstallSpeechModelTitle = "安装语音模型…";

// The menu's "安装语音模型…": lets the user pick a speech model as it is
// published and installs it, showing how it goes.
class SpeechModelSetup {
public:
    virtual ~SpeechModelSetup() = default;
    // On the main thread; returns at once.
    virtual void chooseAndInstall() = 0;
};

}  // namespace qirelo
