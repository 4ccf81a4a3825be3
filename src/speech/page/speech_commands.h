#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "bridge/page_calls.h"
#include "bridge/reply_channel.h"
#include "speech/page/speech_bridge.h"

namespace qirelo {

// The page's speechAvailable, speechStart and speechStop, answered through
// the bridge's replies. Main thread only.
class SpeechCommands {
public:
    SpeechCommands(SpeechBridge& speech, ReplyChannel replies, std::weak_ptr<PageCalls> page)
        : speech_(speech), replies_(std::move(replies)), page_(std::move(page)) {}

    void available(const nlohmann::json& msgID);
    void start(const nlohmann::json& msgID);
    void stop(const nlohmann::json& msgID);

private:
    SpeechBridge& speech_;
    ReplyChannel replies_;
    std::weak_ptr<PageCalls> page_;
};

}  // namespace qirelo
