#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge/script_batching_page.h"
#include "bridge/bridge_request.h"
#include "bridge/reply_channel.h"
#include "shell/desktop.h"
#include "base/main_queue.h"
#include "notifications/notifications.h"
#include "webhost/web_engine.h"
#include "links/link_services.h"
#include "notifications/notification_service.h"
#include "pictures/save_image.h"
#include "speech/page/speech_bridge.h"

namespace qirelo {

// The desktop services behind the page's commands.
struct DispatcherServices {
    MainQueue& mainQueue;
    SpeechBridge& speech;
    NotificationCenter& notifications;
    Workspace& workspace;
    SaveImageService::Parts pictures;
};

// Routes each message the page posts to the "vxn" handler to the code that
// answers it. Main thread only.
class CommandDispatcher {
public:
    static constexpr const char* kHandlerName = "vxn";
    // The bridge script's post as JSON text, where the web host offers it.
    static constexpr const char* kJsonPostFunction = "__VXN_POST_JSON";

    CommandDispatcher(const DispatcherServices& services, std::weak_ptr<PageCalls> page);

    void dispatch(const std::string& handlerName, nlohmann::json body);
    // A message the engine could not take in whole: answered, not carried out.
    void refuseOversized(const std::string& handlerName, const nlohmann::json& id);
    // Sends the scripts waiting for their batch now: before the page is
    // replaced, so that they reach the document they were meant for.
    void flushScripts() { batching_->flush(); }

    static constexpr const char* kOversizedMessage = "原生消息过大（超过 64 MiB 的 JSON 文本、10 万个值或 1000 层嵌套），未处理";

private:
    void scroll(const BridgeRequest& request);
    void startSpeech(const nlohmann::json& msgID);
    void stopSpeech(const nlohmann::json& msgID);

    MainQueue& mainQueue_;
    SpeechBridge& speech_;
    // Replies and speech pushes reach the page through it, in batches.
    std::shared_ptr<ScriptBatchingPage> batching_;
    std::weak_ptr<PageCalls> page_;
    ReplyChannel replies_;
    SaveImageService pictures_;
    NotificationService notifications_;
    LinkServices links_;
};

}  // namespace qirelo
