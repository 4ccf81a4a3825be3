/*
 * Looks up the command named in each posted message and runs it with the parsed request. A message
 * for another handler, or one whose body is not an object, is dropped without a reply. The
 * dispatcher owns the batching page; commands and replies reach it through weak pointers.
 */
#include "bridge/command_dispatcher.h"

#include <utility>

#include "bridge/page_bridge.h"

namespace qirelo {

// The order of the members matters: page_ is made from batching_, and replies_ from page_.
CommandDispatcher::CommandDispatcher(MainQueue& mainQueue, std::weak_ptr<PageCalls> page)
    : mainQueue_(mainQueue)
    , batching_(std::make_shared<ScriptBatchingPage>(mainQueue, std::move(page)))
    , page_(batching_)
    , replies_(mainQueue, page_)
{
    add("scroll", [this](BridgeRequest& request) { scroll(request); });
}

void CommandDispatcher::add(const std::string& name, Command command)
{
    // Replaces an earlier command of the same name, "scroll" included.
    commands_[name] = std::move(command);
}

void CommandDispatcher::dispatch(const std::string& handlerName, nlohmann::json body)
{
    if (handlerName != kBridgeHandlerName)
        return;
    auto request = parseBridgeRequest(std::move(body));
    if (!request)
        return;
    const auto it = commands_.find(request->cmd);
    if (it == commands_.end()) {
        replies_.reply(request->id, false, "未知的原生指令：" + request->cmd);
        return;
    }
    it->second(*request);
}

void CommandDispatcher::refuseOversized(const std::string& handlerName, const nlohmann::json& id)
{
    if (handlerName != kBridgeHandlerName)
        return;
    replies_.reply(id, false, kOversizedMessage);
}

void CommandDispatcher::scroll(const BridgeRequest& request)
{
    // A missing or non-boolean "enabled" counts as true, so {"enabled": 0} shows the bar.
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
