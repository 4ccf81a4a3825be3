#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "bridge/reply_channel.h"
#include "shell/desktop.h"
#include "base/main_queue.h"
#include "bridge/page_calls.h"

namespace qirelo {

// The page's "share" and "openURL". Both run on the main thread, answer a
// request they cannot serve before returning, and do the desktop's part from
// a main-queue task.
class LinkServices {
public:
    LinkServices(MainQueue& mainQueue, ReplyChannel replies, Workspace& workspace, std::weak_ptr<PageCalls> page)
        : mainQueue_(mainQueue), replies_(std::move(replies)), workspace_(workspace), page_(std::move(page)) {}

    void share(const nlohmann::json& payload, const nlohmann::json& msgID);
    void openURL(const nlohmann::json& payload, const nlohmann::json& msgID);

private:
    MainQueue& mainQueue_;
    ReplyChannel replies_;
    Workspace& workspace_;
    std::weak_ptr<PageCalls> page_;
};

}  // namespace qirelo
