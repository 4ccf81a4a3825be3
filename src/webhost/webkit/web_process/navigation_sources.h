#pragma once

// Tells the view what it needs to judge who may have started a navigation:
// WebKit's navigation requests in the app do not say which frame asked.
// Web process, main thread.

#include <unordered_map>

#include <webkit2/webkit-web-extension.h>

namespace qirelo {

class NavigationSources {
public:
    explicit NavigationSources(WebKitWebExtension* extension) : extension_(extension) {}
    NavigationSources(const NavigationSources&) = delete;
    NavigationSources& operator=(const NavigationSources&) = delete;

    // A new document in `frame`, before any of its scripts runs. The first
    // document of another origin under each main document is reported to the
    // view.
    void documentCreated(WebKitWebPage* page, WebKitFrame* frame, bool foreign);

private:
    void send(guint64 pageId, WebKitUserMessage* message);

    WebKitWebExtension* extension_;
    std::unordered_map<guint64, bool> foreignReported_;  // by page
};

}  // namespace qirelo
