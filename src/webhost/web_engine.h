#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge/page_calls.h"
#include "shell/shell.h"

namespace qirelo {

struct LoadError {
    std::string description;           // domain, code and message
    std::string localizedDescription;  // the message a user can read
};

enum class PolicyDecision { Cancel, Allow };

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

// A navigation or new-window request as the engine saw it.
struct NavigationRequest {
    std::optional<std::string> uri;  // none when the request had no address
    bool userGesture = false;        // a click or a key press started it
    // False when a document of another origin may have asked for it: while
    // the page holds such a document, as the engine says neither which frame
    // asked nor which one holds the user's activation.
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

// The one web view of the application: the page the bridge talks to, and
// what fills the window. Main thread only.
class WebEngine : public PageCalls, public WindowContent {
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
};

class WebEngineFactory {
public:
    virtual ~WebEngineFactory() = default;
    // Calls `ready` on the main thread once the factory knows how to make
    // engines for this system (at once, or later from the main loop); the
    // first view is made then. Not called after the factory has gone.
    virtual void whenReady(std::function<void()> ready) = 0;
    virtual std::unique_ptr<WebEngine> create(const WebEngineConfig& config) = 0;
};

}  // namespace qirelo
