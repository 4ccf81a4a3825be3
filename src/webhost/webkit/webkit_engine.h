#pragma once

#include <memory>

#include "base/log.h"
#include "webhost/web_engine.h"
#include "webhost/webkit/sandbox_probe.h"

typedef struct _GtkWidget GtkWidget;

namespace qirelo {

// The application's web view on WebKitGTK. Signals arrive on the main thread
// and go to the WebEngineEvents set on it.
class WebKitEngine : public WebEngine {
public:
    // The sandbox's probe, shared by the engines of a run, is made at start;
    // without one the engine probes for itself, waiting for the probe.
    WebKitEngine(const WebEngineConfig& config, Log& log, SandboxProbe* sandbox = nullptr);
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

class WebKitEngineFactory : public WebEngineFactory {
public:
    // Starts the sandbox's probe: make the factory early in the run.
    explicit WebKitEngineFactory(Log& log) : log_(log) {}
    std::unique_ptr<WebEngine> create(const WebEngineConfig& config) override;

private:
    Log& log_;
    SandboxProbe sandbox_;
};

}  // namespace qirelo
