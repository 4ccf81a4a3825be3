#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/main_queue.h"
#include "bridge/bridge_request.h"
#include "bridge/page_calls.h"
#include "bridge/reply_channel.h"
#include "bridge/script_batching_page.h"

namespace qirelo {

// Routes each message the page posts to the bridge's handler to the command
// it names. The commands are added by whoever composes the app; the
// dispatcher itself answers "scroll" (the page's own scroll bar) and an
// unknown command. Replies and speech pushes reach the page through its
// batching page. Main thread only.
class CommandDispatcher {
public:
    // Takes the request apart as it likes; answers through replies().
    using Command = std::function<void(BridgeRequest& request)>;

    CommandDispatcher(MainQueue& mainQueue, std::weak_ptr<PageCalls> page);

    // The page as commands see it: scripts without a completion go in batches.
    std::weak_ptr<PageCalls> page() const { return page_; }
    const ReplyChannel& replies() const { return replies_; }

    // `command` answers the command named `name` from now on.
    void add(const std::string& name, Command command);

    void dispatch(const std::string& handlerName, nlohmann::json body);
    // A message the engine could not take in whole: answered, not carried out.
    void refuseOversized(const std::string& handlerName, const nlohmann::json& id);
    // Sends the scripts waiting for their batch now: before the page is
    // replaced, so that they reach the document they were meant for.
    void flushScripts() { batching_->flush(); }

    static constexpr const char* kOversizedMessage = "原生消息过大（超过 64 MiB 的 JSON 文本、10 万个值或 1000 层嵌套），未处理";

private:
    void scroll(const BridgeRequest& request);

    MainQueue& mainQueue_;
    std::shared_ptr<ScriptBatchingPage> batching_;
    std::weak_ptr<PageCalls> page_;
    ReplyChannel replies_;
    std::map<std::string, Command, std::less<>> commands_;
};

}  // namespace qirelo
