#include "bridge/command_dispatcher.h"

#include <utility>

namespace qirelo {

CommandDispatcher::CommandDispatcher(const DispatcherServices& services, std::weak_ptr<PageCalls> page)
    : mainQueue_(services.mainQueue)
    , speech_(services.speech)
    , batching_(std::make_shared<ScriptBatchingPage>(services.mainQueue, std::move(page)))
    , page_(batching_)
    , replies_(services.mainQueue, page_)
    , pictures_(services.pictures, replies_)
    , notifications_(services.notifications, replies_)
    , links_(services.mainQueue, replies_, services.workspace, page_)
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
    if (cmd == "saveImage") {
        pictures_.saveImage(std::move(request->payload), request->id);
    } else if (cmd == "notify") {
        notifications_.scheduleNotification(request->payload, request->id);
    } else if (cmd == "share") {
        links_.share(request->payload, request->id);
    } else if (cmd == "openURL") {
        links_.openURL(request->payload, request->id);
    } else if (cmd == "scroll") {
        scroll(*request);
    } else if (cmd == "speechAvailable") {
        const bool available = speech_.available();
        replies_.reply(request->id, available, available ? "系统语音可用" : "系统语音不可用");
    } else if (cmd == "speechStart") {
        startSpeech(request->id);
    } else if (cmd == "speechStop") {
        stopSpeech(request->id);
    } else {
        replies_.reply(request->id, false, "未知的原生指令：" + cmd);
    }
}

void CommandDispatcher::refuseOversized(const std::string& handlerName, const nlohmann::json& id)
{
    if (handlerName != kHandlerName)
        return;
    replies_.reply(id, false, kOversizedMessage);
}

void CommandDispatcher::startSpeech(const nlohmann::json& msgID)
{
    speech_.webView = page_;
    // The permission answer refers to the page weakly: a page that has gone
    // gets no reply. The start answer comes before start returns.
    speech_.ensurePermission([page = page_, &speech = speech_, replies = replies_, msgID](bool ok, const std::string& message) {
        if (page.expired())
            return;
        if (!ok) {
            replies.reply(msgID, false, message);
            return;
        }
        speech.start([replies, msgID](bool started, const std::string& why) {
            replies.reply(msgID, started, started ? "正在听" : why);
        });
    });
}

void CommandDispatcher::stopSpeech(const nlohmann::json& msgID)
{
    speech_.stop([page = page_, replies = replies_, msgID](const std::string& text) {
        if (page.expired())
            return;
        replies.reply(msgID, true, "ok", text);
    });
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
