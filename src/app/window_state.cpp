/*
 * Turns the main window's frame into key-file text and back, fits sizes and frames to the
 * monitors, and saves the frame once it has settled. The parsing, formatting and fitting functions
 * keep no state. FrameAutosave does: restore() remembers what the file holds, frameChanged() notes
 * a newer frame and posts a delayed flush(), and flush() writes it if it differs from the file's.
 * FrameAutosave does no fitting itself, so a restored frame comes back exactly as stored.
 */
#include "app/window_state.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>

namespace qirelo {
namespace {

constexpr int kMaxCoordinate = 100000;

std::string_view trim(std::string_view s)
{
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

// The number must fill the whole text: from_chars stops at the first character it cannot use, so
// "12px" fails on ptr != end, and an empty text fails on ec.
std::optional<int> parseInt(std::string_view text, int low, int high)
{
    int value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || value < low || value > high)
        return std::nullopt;
    return value;
}

}  // namespace

std::optional<WindowFrame> parseWindowState(std::string_view keyFile)
{
    std::map<std::string, std::string, std::less<>> values;
    bool inGroup = false;
    while (!keyFile.empty()) {
        const auto eol = keyFile.find('\n');
        const std::string_view line = trim(keyFile.substr(0, eol));
        // The last line may lack a newline; npos + 1 would wrap to 0 and read the same text
        // forever.
        keyFile = eol == std::string_view::npos ? std::string_view() : keyFile.substr(eol + 1);
        if (line.empty() || line.front() == '#')
            continue;
        if (line.front() == '[') {
            // Each header decides anew, so keys of other groups are skipped.
            inGroup = line.size() >= 2 && line.back() == ']' && line.substr(1, line.size() - 2) == kWindowStateGroup;
            continue;
        }
        const auto eq = line.find('=');
        if (!inGroup || eq == std::string_view::npos)
            continue;
        // A key given twice keeps its last value.
        values[std::string(trim(line.substr(0, eq)))] = std::string(trim(line.substr(eq + 1)));
    }

    auto number = [&](std::string_view key, int low, int high) -> std::optional<int> {
        const auto it = values.find(key);
        if (it == values.end())
            return std::nullopt;
        return parseInt(it->second, low, high);
    };
    const auto x = number("x", -kMaxCoordinate, kMaxCoordinate);
    const auto y = number("y", -kMaxCoordinate, kMaxCoordinate);
    const auto width = number("width", 1, kMaxCoordinate);
    const auto height = number("height", 1, kMaxCoordinate);
    if (!x || !y || !width || !height)
        return std::nullopt;

    WindowFrame frame{*x, *y, *width, *height, false};
    // Unlike the four numbers, this key may be missing and then means false; any word but "true"
    // or "false" refuses the whole frame.
    if (const auto it = values.find("maximized"); it != values.end()) {
        if (it->second == "true")
            frame.maximized = true;
        else if (it->second != "false")
            return std::nullopt;
    }
    return frame;
}

WindowSizes fitWindowSizes(const WindowSizes& wanted, const std::vector<ScreenArea>& areas)
{
    constexpr int kSpareWidth = 40;
    constexpr int kSpareHeight = 100;
    WindowSizes fitted = wanted;
    bool first = true;
    for (const auto& area : areas) {
        if (area.width <= 0 || area.height <= 0)
            continue;  // a monitor that tells nothing of its size
        // An area of 1366 by 768 leaves room for 1326 by 668; the floor of 1 keeps a tiny area
        // from giving a size of zero or less.
        const int roomWidth = std::max(1, area.width - kSpareWidth);
        const int roomHeight = std::max(1, area.height - kSpareHeight);
        fitted.minWidth = std::min(fitted.minWidth, roomWidth);
        fitted.minHeight = std::min(fitted.minHeight, roomHeight);
        if (first) {
            fitted.width = std::min(wanted.width, roomWidth);
            fitted.height = std::min(wanted.height, roomHeight);
            first = false;
        }
    }
    // This cannot outgrow the first area, since the minimum has already been held to its room.
    fitted.width = std::max(fitted.width, fitted.minWidth);
    fitted.height = std::max(fitted.height, fitted.minHeight);
    return fitted;
}

WindowFrame fitFrameToScreens(const WindowFrame& frame, const std::vector<ScreenArea>& areas, int minWidth,
                              int minHeight)
{
    // What must stay on screen: the top strip of the window, where its
    // title bar is grabbed, this wide and this high.
    constexpr int kGrabWidth = 120;
    constexpr int kGrabHeight = 40;
    // The shared area in square pixels. Both sides must be positive, as two negative ones would
    // multiply to a false overlap; long long holds products such as 100000 * 100000.
    auto overlap = [&](const ScreenArea& a) {
        const long long w = std::min<long long>(frame.x + static_cast<long long>(frame.width), a.x + a.width)
                            - std::max(frame.x, a.x);
        const long long h = std::min<long long>(frame.y + static_cast<long long>(frame.height), a.y + a.height)
                            - std::max(frame.y, a.y);
        return w > 0 && h > 0 ? w * h : 0;
    };
    const ScreenArea* area = nullptr;
    // The strict comparison keeps the earlier area on a tie, so a frame that overlaps none ends up
    // with the first usable one.
    for (const auto& a : areas) {
        // A monitor that tells nothing of its size has no say.
        if (a.width > 0 && a.height > 0 && (!area || overlap(a) > overlap(*area)))
            area = &a;
    }
    if (!area)
        return frame;
    WindowFrame fitted = frame;
    // std::clamp needs its lower bound no higher than its upper one, hence the inner min for an
    // area smaller than the minimum.
    fitted.width = std::clamp(frame.width, std::min(minWidth, area->width), area->width);
    fitted.height = std::clamp(frame.height, std::min(minHeight, area->height), area->height);
    if (overlap(*area) == 0) {
        // Nowhere on these screens (a monitor that is gone, a damaged file):
        // centred on the first one, as on a first start.
        fitted.x = area->x + (area->width - fitted.width) / 2;
        fitted.y = area->y + std::max(0, (area->height - fitted.height) / 2);
        return fitted;
    }
    // For a window 800 wide on an area from 0 to 1920, x may run from -680 to 1800, leaving 120
    // pixels in view at either side. The top edge never goes above the area, where the title bar
    // would be lost.
    const int grab = std::min(kGrabWidth, fitted.width);
    fitted.x = std::clamp(frame.x, area->x - fitted.width + grab, area->x + area->width - grab);
    fitted.y = std::clamp(frame.y, area->y, std::max(area->y, area->y + area->height - kGrabHeight));
    return fitted;
}

std::string formatWindowState(const WindowFrame& frame)
{
    std::string text;
    text += '[';
    text += kWindowStateGroup;
    text += "]\n";
    text += "x=" + std::to_string(frame.x) + "\n";
    text += "y=" + std::to_string(frame.y) + "\n";
    text += "width=" + std::to_string(frame.width) + "\n";
    text += "height=" + std::to_string(frame.height) + "\n";
    text += std::string("maximized=") + (frame.maximized ? "true" : "false") + "\n";
    return text;
}

FrameAutosave::FrameAutosave(StateFile& file, MainQueue& mainQueue, std::chrono::milliseconds debounce)
    : file_(file), mainQueue_(mainQueue), debounce_(debounce)
{
}

std::optional<WindowFrame> FrameAutosave::restore()
{
    const auto text = file_.read();
    if (!text)
        return std::nullopt;
    // Text that does not parse leaves written_ empty, so the next reported frame counts as a
    // change.
    written_ = parseWindowState(*text);
    return written_;
}

void FrameAutosave::frameChanged(const WindowFrame& frame)
{
    // The pending frame is newer than the written one, so it is compared first. A window moved
    // away and back before the delay ends replaces pending_, and flush() then finds nothing new to
    // write.
    const auto& latest = pending_ ? pending_ : written_;
    if (latest && *latest == frame)
        return;
    pending_ = frame;
    // Each change outdates the tasks posted before it: with a 500 ms delay, changes at 0 and 300
    // ms lead to one write at 800 ms. The token is checked first, before any member is touched.
    const unsigned generation = ++generation_;
    auto alive = liveness_.token();
    mainQueue_.postAfter(debounce_, [this, generation, alive] {
        if (alive.alive() && generation == generation_)
            flush();
    });
}

void FrameAutosave::flush()
{
    if (!pending_)
        return;
    // A failed write leaves written_ alone, so the same frame is tried again when it is next
    // reported.
    if (pending_ != written_ && file_.write(formatWindowState(*pending_)))
        written_ = pending_;
    pending_.reset();
}

}  // namespace qirelo
