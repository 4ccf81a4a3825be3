#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/main_queue.h"
#include "bridge/page_calls.h"

namespace qirelo {

// The script that hands one reply to the page's resolver; none when the
// reply cannot be written as JSON. Invalid UTF-8 becomes U+FFFD.
std::optional<std::string> replyScript(const nlohmann::json& id, bool ok, std::string_view message,
                                       std::string_view text);

// The one way native code answers a page request. A small value: copy it
// into whatever thread or callback answers. reply() may be called from any
// thread; the page sees replies in the order one thread asked for them.
class ReplyChannel {
public:
    ReplyChannel(MainQueue& mainQueue, std::weak_ptr<PageCalls> page)
        : mainQueue_(&mainQueue), page_(std::move(page)) {}

    void reply(const nlohmann::json& id, bool ok, std::string_view message, std::string_view text = {}) const;

private:
    MainQueue* mainQueue_;
    std::weak_ptr<PageCalls> page_;
};

}  // namespace qirelo
