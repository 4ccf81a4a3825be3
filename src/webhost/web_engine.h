#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qirelo {

struct LoadError {
    std::string description;           // domain, code and message
    std::string localizedDescription;  // the message a user can read
};

enum class PolicyDecision { Cancel, Allow };

enum class EditingCommand { Undo, Redo, Cut, Copy, Paste, SelectAll };

// What a request to the page scheme is answered with: a file to stream, or
// an error status.
struct SchemeResponse {
    enum class Status { Ok, NotFound, Forbidden };
    Status status = Status::NotFound;
    std::filesystem::path file;
    std::string mimeType;
};

// Serves one custom URI scheme. `uri` is the whole request URI as the engine
// received it (percent-encoding intact).
struct SchemeHandler {
    std::string scheme;
    std::function<SchemeResponse(const std::string& uri)> resolve;
};

// Everything the web host sets up once, before the view exists.
struct WebEngineConfig {
    std::string messageHandlerName;
    // Only documents of this origin see the message handler (frames of any
    // other origin, opaque ones included, do not); empty: every document.
    std::string messageOrigin;
    // The global function through which documents of `messageOrigin` post
    // to the handler as JSON text they write themselves; empty: none.
    std::string jsonPostFunction;
    bool developerExtras = false;
    bool backForwardGestures = false;
    std::filesystem::path websiteDataDirectory;  // empty: nothing kept on disk
    std::filesystem::path cacheDirectory;
    SchemeHandler pageScheme;
};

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

// A navigation or new-window request as the engine saw it.
struct NavigationRequest {
    std::optional<std::string> uri;  // none when the request had no address
    bool userGesture = false;        // a click or a key press started it
    // Whether a document of the configured origin may have asked for it.
    // False only when the page holds a document of another origin and the
    // request either came without a gesture or followed the user's input
    // to such a document: the engine does not say which frame asked.
    bool fromTrustedOrigin = true;
};

// Callbacks from the engine, all on the main thread.
class WebEngineEvents {
public:
    virtual ~WebEngineEvents() = default;
    // A main-frame navigation finished (a failed one does not count).
    virtual void didFinishNavigation() = 0;
    // A main-frame load failed, before or after it committed.
    virtual void didFailNavigation(const LoadError& error) = 0;
    // Any navigation of any frame.
    virtual PolicyDecision decidePolicyForNavigation(const NavigationRequest& request) = 0;
    // The page asked for a new window. No view is ever created.
    virtual void didRequestNewWindow(const NavigationRequest& request) = 0;
    // The page posted to a registered script message handler.
    virtual void didReceiveScriptMessage(const std::string& handlerName, nlohmann::json body) = 0;
    // The page posted a dictionary too large or too deep to take in; `id` is
    // its "id" (0 when it has none).
    virtual void didReceiveOversizedScriptMessage(const std::string& handlerName, const nlohmann::json& id) = 0;
    // The web content process went away (crash, kill, memory limit).
    virtual void webProcessTerminated() = 0;
};

// What the bridge's services ask of the page: scripts, the scroll bar and
// the share panel. Main thread only.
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

// The one web view of the application. Main thread only.
class WebEngine : public PageCalls {
public:

    virtual void setEvents(WebEngineEvents* events) = 0;

    virtual std::optional<std::string> uri() const = 0;
    virtual bool isLoading() const = 0;
    virtual void loadUri(const std::string& uri) = 0;
    virtual void loadHtml(const std::string& html) = 0;
    virtual void stopLoading() = 0;
    virtual void reload() = 0;

    virtual double pageZoom() const = 0;
    virtual void setPageZoom(double zoom) = 0;

    // Opens the built-in inspector; false when the engine has none.
    virtual bool showInspector() = 0;

    virtual void executeEditingCommand(EditingCommand command) = 0;
};

class WebEngineFactory {
public:
    virtual ~WebEngineFactory() = default;
    virtual std::unique_ptr<WebEngine> create(const WebEngineConfig& config) = 0;
};

}  // namespace qirelo
