#pragma once

#include <functional>
#include <optional>
#include <string>

namespace qirelo {

// The result of a script evaluation: its value as text, or none when the
// script produced no value or failed (then `error` is set).
struct ScriptResult {
    std::optional<std::string> value;
    std::optional<std::string> error;
    // The script failed because it does not parse, as the engine's own
    // parser judged it; false for every other outcome.
    bool syntaxError = false;
};

// What the share panel offers: a text, a link, or both.
struct ShareItems {
    std::optional<std::string> text;
    std::optional<std::string> url;
};

// What the bridge and the services behind it ask of the page: scripts, the
// scroll bar and the share panel. The web host implements it. Main thread
// only.
class PageCalls {
public:
    virtual ~PageCalls() = default;

    // Shows or hides the page's vertical scroll bar and its overscroll
    // bounce; the page scrolls by wheel and keys either way.
    virtual void setVerticalScrollbarVisible(bool visible) = 0;

    // Opens the share panel at the bottom edge of the view; returns at once.
    virtual void showSharePanel(const ShareItems& items) = 0;

    // Runs a script in the current document; scripts run in the order they
    // were given. The completion, when given, runs later on the main thread.
    virtual void evaluateJavaScript(const std::string& script,
                                    std::function<void(ScriptResult)> completion) = 0;
};

}  // namespace qirelo
