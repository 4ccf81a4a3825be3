#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/liveness.h"
#include "base/main_queue.h"
#include "shell/shell.h"
#include "base/state_file.h"

namespace qirelo {

inline constexpr std::string_view kWindowStateGroup = "BrindlecoveMainWindow";

// Reads the window frame from a key file's text. None when the group or one
// of its keys is missing or holds a value no window could have.
std::optional<WindowFrame> parseWindowState(std::string_view keyFile);
std::string formatWindowState(const WindowFrame& frame);

// The frame moved and sized so that a window with it can be used on these
// screens: its size within the work area it overlaps most and not below the
// minimum, and at least a title bar's worth of it inside that area; a frame
// on none of them is centred on the first. Without any area the frame stays
// as it is.
WindowFrame fitFrameToScreens(const WindowFrame& frame, const std::vector<ScreenArea>& areas, int minWidth,
                              int minHeight);

// Keeps the main window's frame across runs: restores it at start-up and
// writes it a short while after it stops changing, and when the window
// closes. Main thread only.
class FrameAutosave {
public:
    FrameAutosave(StateFile& file, MainQueue& mainQueue,
                  std::chrono::milliseconds debounce = std::chrono::milliseconds(500));

    std::optional<WindowFrame> restore();
    void frameChanged(const WindowFrame& frame);
    void flush();

private:
    StateFile& file_;
    MainQueue& mainQueue_;
    std::chrono::milliseconds debounce_;
    std::optional<WindowFrame> pending_;
    std::optional<WindowFrame> written_;
    unsigned generation_ = 0;
    // Work posted for later does nothing once this has gone.
    Liveness liveness_;
};

}  // namespace qirelo
