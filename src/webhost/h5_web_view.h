#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bridge/page_bridge.h"
#include "shell/desktop.h"
#include "base/log.h"
#include "base/main_queue.h"
#include "webhost/navigation_policy.h"
#include "webhost/web_engine.h"
#include "webhost/page_files.h"
#include "webhost/restart_limiter.h"

namespace qirelo {

// The platform services the web host works with.
struct WebHostServices {
    WebEngineFactory& engines;
    MainQueue& mainQueue;
    Log& log;
    Dialogs& dialogs;
    Workspace& workspace;
    // The bridge of the page, made once the view exists.
    PageBridgeFactory bridges;
    std::function<RestartLimiter::Clock::time_point()> now = [] { return RestartLimiter::Clock::now(); };
};

struct WebHostPaths {
    // <executable dir>/../share/qireloai; none when it does not exist.
    std::optional<std::filesystem::path> resourceDirectory;
    std::filesystem::path userDataDirectory;   // $XDG_DATA_HOME
    std::filesystem::path userCacheDirectory;  // $XDG_CACHE_HOME
    std::string appId;
};

// The web host: owns the application's one web view, loads the packaged
// page, keeps web addresses out of the window and reports failed loads; the
// page's messages go to the bridge it is given. It is the page's controller
// more than a view: the name is the one the page's developers know from the
// other platforms. Everything here runs on the main thread.
class H5WebView : public WebEngineEvents, public std::enable_shared_from_this<H5WebView> {
public:
    static std::shared_ptr<H5WebView> create(const WebHostServices& services, WebHostPaths paths);
    ~H5WebView() override;

    H5WebView(const H5WebView&) = delete;
    H5WebView& operator=(const H5WebView&) = delete;

    WebEngine& webView() { return *webView_; }
    std::shared_ptr<WebEngine> sharedWebView() { return webView_; }

    void loadBundledH5();
    void reload();

    void zoom(double step);
    void showInspector();
    void openDataDirectory();

    // WebEngineEvents
    void didFinishNavigation() override;
    void didFailNavigation(const LoadError& error) override;
    PolicyDecision decidePolicyForNavigation(const NavigationRequest& request) override;
    void didRequestNewWindow(const NavigationRequest& request) override;
    void didReceiveScriptMessage(const std::string& handlerName, nlohmann::json body) override;
    void didReceiveOversizedScriptMessage(const std::string& handlerName, const nlohmann::json& id) override;
    void webProcessTerminated() override;

private:
    H5WebView(const WebHostServices& services, WebHostPaths paths);

    void showErrorPage(const std::string& message);
    // The view, once the replies and speech pushes waiting for their batch
    // have gone to the document it shows now: every load goes through it.
    WebEngine& viewForLoad();
    void showLoadErrorOnce(const LoadError& error);
    // Whether a request that may come from a frame of another origin goes
    // where it asks; logs the first one dropped.
    bool admitsUntrusted(const NavigationRequest& request, NavigationTarget target);
    std::optional<std::filesystem::path> pageDirectory() const;

    WebHostServices services_;
    WebHostPaths paths_;
    PageFiles pageFiles_;
    std::shared_ptr<WebEngine> webView_;
    std::unique_ptr<PageBridge> bridge_;
    bool loadErrorShown_ = false;
    // Whether a request of a frame of another origin was dropped since the
    // page last finished loading (logged once).
    bool foreignRequestLogged_ = false;
    RestartLimiter crashRestarts_{3, std::chrono::minutes(1)};
};

}  // namespace qirelo
