#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "bridge/reply_channel.h"
#include "notifications/notifications.h"

namespace qirelo {

// When a notification asked for `afterSeconds` is delivered: none for at
// once (zero, negative or not a number), otherwise at least one second.
std::optional<double> notificationDelay(double afterSeconds);

// The page's "notify": one local notification, at once or later, answered
// once the desktop has accepted or refused it.
class NotificationService {
public:
    static constexpr const char* kDefaultTitle = "QireloAI提醒";

    NotificationService(NotificationCenter& center, ReplyChannel replies)
        : center_(center), replies_(std::move(replies)) {}

    // Main thread; the reply comes later, from the center's callbacks.
    void scheduleNotification(const nlohmann::json& payload, const nlohmann::json& msgID);

private:
    NotificationCenter& center_;
    ReplyChannel replies_;
};

}  // namespace qirelo
