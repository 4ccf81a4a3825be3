#include "app/app_delegate.h"

#include <utility>

#include "app/main_menu.h"
#include "webhost/zoom.h"

namespace qirelo {

AppDelegate::AppDelegate(Shell& shell, WebHostServices services, WebHostPaths paths, FrameAutosave& autosave,
                         SpeechModelSetup* speechModels)
    : shell_(shell), services_(std::move(services)), paths_(std::move(paths)), autosave_(autosave)
    , speechModels_(speechModels)
{
}

void AppDelegate::didFinishLaunching()
{
    buildMenu();
    // The window comes with its page, once the engines know how to run on
    // this system (the shell keeps the app up until then).
    services_.engines.whenReady([this] {
        buildWindow();
        h5_->loadBundledH5();
    });
}

void AppDelegate::didReopen()
{
    if (h5_)
        shell_.presentWindow();
}

void AppDelegate::buildMenu()
{
    shell_.installMenu(mainMenu());
}

void AppDelegate::buildWindow()
{
    // 1200 × 820 and no smaller than 900 × 640 where the screens have room;
    // a small screen (or a large scale) gets a window it can show whole.
    const auto areas = shell_.workAreas();
    sizes_ = fitWindowSizes({kMinWidth, kMinHeight, 1200, 820}, areas);
    WindowOptions options;
    options.title = "QireloAI · AI 智能体";
    options.contentWidth = sizes_.width;
    options.contentHeight = sizes_.height;
    options.minWidth = sizes_.minWidth;
    options.minHeight = sizes_.minHeight;
    // A frame from another set of monitors, or a damaged file, must not put
    // the window out of reach or make it larger than the screen.
    if (const auto saved = autosave_.restore()) {
        options.savedFrame = fitFrameToScreens(*saved, areas, options.minWidth, options.minHeight);
        if (*options.savedFrame != *saved)
            autosave_.frameChanged(*options.savedFrame);  // the file gets the frame that can be used
    }
    h5_ = H5WebView::create(services_, paths_);
    shell_.showWindow(options, h5_->webView());
}

void AppDelegate::menuAction(MenuCommand command)
{
    if (command == MenuCommand::InstallSpeechModel) {
        if (speechModels_)
            speechModels_->chooseAndInstall();
        return;
    }
    if (!h5_)
        return;  // the page's commands wait for the window
    switch (command) {
    case MenuCommand::Reload: h5_->reload(); break;
    case MenuCommand::ZoomIn: h5_->zoom(kZoomStep); break;
    case MenuCommand::ZoomOut: h5_->zoom(-kZoomStep); break;
    case MenuCommand::ZoomReset: h5_->zoom(0); break;
    case MenuCommand::ShowInspector: h5_->showInspector(); break;
    case MenuCommand::OpenDataDirectory: h5_->openDataDirectory(); break;
    default: break;  // the standard items are the shell's own
    }
}

void AppDelegate::windowFrameChanged(const WindowFrame& frame)
{
    // Only a frame a later start can use is kept.
    autosave_.frameChanged(fitFrameToScreens(frame, shell_.workAreas(), sizes_.minWidth, sizes_.minHeight));
}

void AppDelegate::windowWillClose()
{
    autosave_.flush();
}

}  // namespace qirelo
