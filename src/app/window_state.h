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

// The smallest size the user may give the window and its size on a first
// start, in logical pixels (the first size is that of the page, below the
// menu bar).
struct WindowSizes {
    int minWidth = 0;
    int minHeight = 0;
    int width = 0;
    int height = 0;

    bool operator==(const WindowSizes&) const = default;
};

// `wanted` where the screens have room for it; smaller where they do not:
// the minimum fits every work area, so that the window can be put on any
// monitor, and the first size fits the first (primary) one, each with room
// to spare for what the work area does not count (the title bar and borders
// the desktop draws, the menu bar, a panel a Wayland desktop does not
// report). The first size is never below the minimum. Without any area the
// wanted sizes stay.
WindowSizes fitWindowSizes(const WindowSizes& wanted, const std::vector<ScreenArea>& areas);

// The frame moved and sized so that a window with it can be used on these
// screens: its size within the work area it overlaps most and not below the
// minimum (unless that area is smaller), and at least a title bar's worth of
// it inside that area; a frame on none of them is centred on the first.
// Without any area the frame stays as it is.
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
