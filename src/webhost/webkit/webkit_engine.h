#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/liveness.h"
#include "base/log.h"
#include "base/main_queue.h"
#include "webhost/web_engine.h"
#include "webhost/webkit/sandbox_probe.h"

typedef struct _GtkWidget GtkWidget;

namespace qirelo {

// Whether an engine's web processes run in WebKit's bubblewrap sandbox.
enum class WebProcessSandbox { On, Off };

// The application's web view on WebKitGTK. Signals arrive on the main thread
// and go to the WebEngineEvents set on it.
class WebKitEngine : public WebEngine {
public:
    WebKitEngine(const WebEngineConfig& config, Log& log, WebProcessSandbox sandbox = WebProcessSandbox::On);
    ~WebKitEngine() override;

    WebKitEngine(const WebKitEngine&) = delete;
    WebKitEngine& operator=(const WebKitEngine&) = delete;

    // The WebKitWebView widget, to be put into a window.
    GtkWidget* widget() const;
    void* nativeWidget() override { return widget(); }

    void setEvents(WebEngineEvents* events) override;
    std::optional<std::string> uri() const override;
    bool isLoading() const override;
    void loadUri(const std::string& uri) override;
    void loadHtml(const std::string& html) override;
    void stopLoading() override;
    void reload() override;
    double pageZoom() const override;
    void setPageZoom(double zoom) override;
    bool showInspector() override;
    void executeEditingCommand(EditingCommand command) override;
    void setVerticalScrollbarVisible(bool visible) override;
    void showSharePanel(const ShareItems& items) override;
    void evaluateJavaScript(const std::string& script,
                            std::function<void(ScriptResult)> completion) override;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Engines whose web processes are sandboxed where the system lets the
// sandbox be built. The factory starts the sandbox's probe: make it early in
// the run. It is ready once the probe has answered, or once the probe's
// limit has passed (a system too busy to start bwrap in time keeps the
// sandbox on, as any system that has not refused it). An engine made before
// that has the sandbox on. Main thread only.
class WebKitEngineFactory : public WebEngineFactory {
public:
    static constexpr std::chrono::milliseconds kProbeLimit{2000};

    WebKitEngineFactory(Log& log, MainQueue& mainQueue);

    void whenReady(std::function<void()> ready) override;
    // Once ready: why bubblewrap cannot build a sandbox here, none when it
    // can (or when the probe did not answer in time).
    const std::optional<std::string>& sandboxRefusal() const { return refusal_; }
    std::unique_ptr<WebEngine> create(const WebEngineConfig& config) override;

private:
    void decide(const std::optional<SandboxProbe::Result>& result);

    Log& log_;
    bool decided_ = false;               // the probe has answered or timed out
    std::optional<std::string> refusal_;  // the sandbox is off exactly when there is one
    std::vector<std::function<void()>> waiting_;
    Liveness liveness_;
    SandboxProbe probe_;  // last: its answer reaches the members above
};

}  // namespace qirelo
