#include "webhost/h5_web_view.h"

#include <system_error>
#include <utility>

#include "base/uri_scheme.h"
#include "webhost/data_directory.h"
#include "webhost/error_page.h"
#include "webhost/navigation_policy.h"
#include "webhost/zoom.h"

namespace qirelo {
namespace fs = std::filesystem;

namespace {

constexpr const char* kNoResourceDirectory = "无法定位 App 资源目录，请重新运行 构建.sh";
constexpr const char* kPageMissingPrefix = "未找到内置页面：";
constexpr const char* kPageMissingHint = "\n请先运行「三端/构建三端.sh」或「三端/macOS/构建.sh」把 H5 复制进来。";
constexpr const char* kWebProcessGaveUp =
    "页面进程在一分钟内多次意外退出，已停止自动重新加载。\n可尝试：菜单栏「视图 → 重新加载」。";
constexpr const char* kRetry = "重新加载";

std::optional<fs::path> pageDirectoryIn(const std::optional<fs::path>& resources)
{
    if (!resources)
        return std::nullopt;
    return *resources / "www";
}

}  // namespace

std::shared_ptr<H5WebView> H5WebView::create(const WebHostServices& services, WebHostPaths paths)
{
    std::shared_ptr<H5WebView> host(new H5WebView(services, std::move(paths)));
    host->webView_->setEvents(host.get());
    return host;
}

H5WebView::H5WebView(const WebHostServices& services, WebHostPaths paths)
    : services_(services)
    , paths_(std::move(paths))
    , pageFiles_(pageDirectoryIn(paths_.resourceDirectory))
{
    WebEngineConfig config;
    config.messageHandlerName = kBridgeHandlerName;
    config.messageOrigin = PageFiles::origin();
    config.jsonPostFunction = kBridgeJsonPostFunction;
    config.developerExtras = true;
    config.backForwardGestures = true;
    config.websiteDataDirectory = websiteDataDirectory(paths_.userDataDirectory, paths_.appId);
    config.cacheDirectory = paths_.userCacheDirectory / paths_.appId / "webkit";
    config.pageScheme.scheme = std::string(PageFiles::kScheme);
    // The handler runs on the main thread while the view exists; the view
    // never outlives this object.
    config.pageScheme.resolve = [this](const std::string& uri) { return pageFiles_.resolve(uri); };
    webView_ = services_.engines.create(config);
    bridge_ = services_.bridges(webView_);
}

H5WebView::~H5WebView()
{
    if (webView_)
        webView_->setEvents(nullptr);
}

std::optional<fs::path> H5WebView::pageDirectory() const
{
    return pageDirectoryIn(paths_.resourceDirectory);
}

void H5WebView::loadBundledH5()
{
    const auto pageDir = pageDirectory();
    if (!pageDir) {
        showErrorPage(kNoResourceDirectory);
        return;
    }
    const fs::path entry = *pageDir / "index.html";
    std::error_code ec;
    if (fs::exists(entry, ec)) {
        viewForLoad().loadUri(pageFiles_.entryUri());
        return;
    }
    showErrorPage(kPageMissingPrefix + entry.string() + kPageMissingHint);
}

void H5WebView::reload()
{
    if (!webView_->uri()) {
        loadBundledH5();
        return;
    }
    if (webView_->isLoading()) {
        viewForLoad().stopLoading();
        return;
    }
    viewForLoad().reload();
}

WebEngine& H5WebView::viewForLoad()
{
    bridge_->flush();
    return *webView_;
}

void H5WebView::showErrorPage(const std::string& message)
{
    viewForLoad().loadHtml(errorPageHtml(message));
}

void H5WebView::zoom(double step)
{
    if (step == 0) {
        webView_->setPageZoom(nextZoom(0, 0));
        return;
    }
    webView_->setPageZoom(nextZoom(webView_->pageZoom(), step));
}

void H5WebView::showInspector()
{
    if (webView_->showInspector())
        return;
    services_.dialogs.alert("当前 WebKit 未提供内嵌检查器", "可改用 Safari：开发 → QireloAI → 页面地址。", "");
}

void H5WebView::openDataDirectory()
{
    const fs::path target = dataDirectoryToShow(paths_.userDataDirectory, paths_.appId);
    services_.workspace.openUri("file://" + target.string());
    std::error_code ec;
    if (fs::exists(target, ec))
        services_.workspace.revealInFileManager(target);
}

void H5WebView::didFinishNavigation()
{
    loadErrorShown_ = false;
    foreignRequestLogged_ = false;
    services_.dialogs.hidePageNotice();  // the page shows again
    // Every page that finishes loading gets the bridge: a reload or a new
    // document starts without it. The script keeps an instance that is
    // already there.
    bridge_->pageLoaded();
}

void H5WebView::didFailNavigation(const LoadError& error)
{
    showLoadErrorOnce(error);
}

void H5WebView::showLoadErrorOnce(const LoadError& error)
{
    if (loadErrorShown_)
        return;
    loadErrorShown_ = true;
    services_.log.write("[QireloAI] 页面加载失败：" + error.description);
    // Shown once the engine's callback has returned; the dialogs outlive the host.
    services_.mainQueue.post([&dialogs = services_.dialogs, informative = error.localizedDescription] {
        dialogs.alert("页面加载失败", informative + "\n\n可尝试：菜单栏「视图 → 重新加载」。", "知道了");
    });
}

bool H5WebView::admitsUntrusted(const NavigationRequest& request, NavigationTarget target)
{
    // A frame of another origin (an embedded, sandboxed document, say) may
    // send the user to the browser when the user clicked, and nothing else:
    // no program starts, and the page is not replaced, on its word alone.
    if (target == NavigationTarget::Browser && request.userGesture)
        return true;
    if (!foreignRequestLogged_) {
        foreignRequestLogged_ = true;
        services_.log.debug("[QireloAI] 已忽略其他来源的框架的请求：" + request.uri.value_or(""));
    }
    return false;
}

PolicyDecision H5WebView::decidePolicyForNavigation(const NavigationRequest& request)
{
    if (!request.uri)
        return PolicyDecision::Allow;
    const auto& uri = *request.uri;
    const auto target = navigationTarget(uri, PageFiles::kScheme);
    switch (target) {
    case NavigationTarget::Window:
        return PolicyDecision::Allow;
    case NavigationTarget::Browser:
    case NavigationTarget::DefaultHandler:
        if (request.fromTrustedOrigin || admitsUntrusted(request, target))
            services_.workspace.openUri(uri);
        return PolicyDecision::Cancel;
    case NavigationTarget::Drop:
        break;
    }
    return PolicyDecision::Cancel;
}

void H5WebView::didRequestNewWindow(const NavigationRequest& request)
{
    if (!request.uri)
        return;
    const auto& uri = *request.uri;
    const auto target = navigationTarget(uri, PageFiles::kScheme);
    if (!request.fromTrustedOrigin && !admitsUntrusted(request, target))
        return;
    // A file:// address would give the new document read access to the
    // whole disk: only files of the page directory load, through the page
    // scheme.
    if (uriScheme(uri) == "file") {
        if (const auto page = pageFiles_.pageUriForFileUri(uri))
            viewForLoad().loadUri(*page);
        return;
    }
    switch (target) {
    case NavigationTarget::Browser:
    case NavigationTarget::DefaultHandler:
        services_.workspace.openUri(uri);
        return;
    case NavigationTarget::Window:
        // Only the app's own pages replace the page; a blank window is nothing.
        if (uriScheme(uri) == PageFiles::kScheme)
            viewForLoad().loadUri(uri);
        return;
    case NavigationTarget::Drop:
        return;
    }
}

void H5WebView::didReceiveScriptMessage(const std::string& handlerName, nlohmann::json body)
{
    bridge_->receive(handlerName, std::move(body));
}

void H5WebView::didReceiveOversizedScriptMessage(const std::string& handlerName, const nlohmann::json& id)
{
    bridge_->refuseOversized(handlerName, id);
}

void H5WebView::webProcessTerminated()
{
    if (crashRestarts_.allow(services_.now())) {
        loadBundledH5();
        return;
    }
    // Any page, the error page too, needs a new web process, which would die
    // the same way (a full disk does that): nothing more is loaded until the
    // user asks, and the window itself says why.
    services_.dialogs.showPageNotice(kWebProcessGaveUp, kRetry, [weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->reload();
    });
}

}  // namespace qirelo
