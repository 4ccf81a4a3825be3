#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/main_queue.h"
#include "bridge/bridge_injector.h"
#include "bridge/command_dispatcher.h"
#include "bridge/page_bridge.h"
#include "links/link_services.h"
#include "notifications/notification_service.h"
#include "notifications/notifications.h"
#include "pictures/save_image.h"
#include "shell/desktop.h"
#include "speech/page/speech_bridge.h"
#include "speech/page/speech_commands.h"

namespace qirelo {

// The desktop services behind the page's commands, made once by the app.
struct PageServices {
    MainQueue& mainQueue;
    Log& log;
    SpeechBridge& speech;
    NotificationCenter& notifications;
    Workspace& workspace;
    SaveImageService::Parts pictures;
};

// window.VXN_NATIVE of one page: its injection, and every command it posts
// routed to the service that answers it. Main thread only.
class AppPageBridge : public PageBridge {
public:
    AppPageBridge(const PageServices& services, std::weak_ptr<PageCalls> page);

    void pageLoaded() override;
    void receive(const std::string& handlerName, nlohmann::json body) override;
    void refuseOversized(const std::string& handlerName, const nlohmann::json& id) override;
    void flush() override { dispatcher_.flushScripts(); }

private:
    std::weak_ptr<PageCalls> view_;  // the page itself, for the injection
    BridgeInjector injector_;
    CommandDispatcher dispatcher_;
    SaveImageService pictures_;
    NotificationService notifications_;
    LinkServices links_;
    SpeechCommands speech_;
};

// Makes an AppPageBridge for each page the web host shows.
PageBridgeFactory appPageBridges(const PageServices& services);

}  // namespace qirelo
