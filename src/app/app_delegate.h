#pragma once

#include <memory>

#include "app/window_state.h"
#include "shell/shell.h"
#include "speech/models/speech_model_setup.h"
#include "webhost/h5_web_view.h"

namespace qirelo {

// The application delegate: on launch it builds the menu bar, then, once the
// web engines are ready, the main window with its web host, then loads the
// page; the View menu's actions go
// to the web host. Main thread only.
class AppDelegate : public ShellEvents {
public:
    // `speechModels` installs speech models from the menu; none leaves the
    // item without effect.
    AppDelegate(Shell& shell, WebHostServices services, WebHostPaths paths, FrameAutosave& autosave,
                SpeechModelSetup* speechModels = nullptr);

    void didFinishLaunching() override;
    void didReopen() override;
    void menuAction(MenuCommand command) override;
    void windowFrameChanged(const WindowFrame& frame) override;
    void windowWillClose() override;

    H5WebView* h5() { return h5_.get(); }

private:
    static constexpr int kMinWidth = 900;
    static constexpr int kMinHeight = 640;

    void buildMenu();
    void buildWindow();

    Shell& shell_;
    WebHostServices services_;
    WebHostPaths paths_;
    FrameAutosave& autosave_;
    SpeechModelSetup* speechModels_;
    std::shared_ptr<H5WebView> h5_;
    WindowSizes sizes_{kMinWidth, kMinHeight, 0, 0};  // as fitted to the screens at launch
};

}  // namespace qirelo
