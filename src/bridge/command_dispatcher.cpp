#include "bridge/command_dispatcher.h"

#include <utility>

namespace qirelo {

CommandDispatcher::CommandDispatcher(MainQueue& mainQueue, SpeechBridge& speech, std::weak_ptr<WebEngine> page)
    : mainQueue_(mainQueue)
    , speech_(speech)
    , page_(page)
    , replies_(mainQueue, std::move(page))
{
}

void CommandDispatcher::dispatch(const std::string& handlerName, nlohmann::json body)
{
    if (handlerName != kHandlerName)
        return;
    auto request = parseBridgeRequest(std::move(body));
    if (!request)
        return;

    const std::string& cmd = request->cmd;
    if (cmd == "scroll") {
        scroll(*request);
    } else if (cmd == "speechAvailable") {
        const bool available = speech_.available();
        replies_.reply(request->id, available, available ? "系统语音可用" : "系统语音不可用");
    } else {
        replies_.reply(request->id, false, "未知的原生指令：" + cmd);
    }
}

void CommandDispatcher::scroll(const BridgeRequest& request)
{
    bool enabled = true;
    if (auto it = request.payload.find("enabled"); it != request.payload.end() && it->is_boolean())
        enabled = it->get<bool>();
    // The task keeps the page alive until it has run.
    mainQueue_.post([page = page_.lock(), enabled, id = request.id, replies = replies_] {
        if (page)
            page->setVerticalScrollbarVisible(enabled);
        replies.reply(id, true, enabled ? "scroll-on" : "scroll-off");
    });
}

}  // namespace qirelo
