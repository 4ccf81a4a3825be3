/*
 * Turns a page's JSON message into one notification request and answers it on the reply channel
 * under the same msgID. Permission is asked first; only a granted request gets an identifier and
 * goes on to the center, whose own answer then becomes the reply.
 */
#include "notifications/notification_service.h"

#include <cmath>

namespace qirelo {
namespace {

std::string stringField(const nlohmann::json& payload, const char* key, const std::string& fallback)
{
    const auto it = payload.find(key);
    return it != payload.end() && it->is_string() ? it->get<std::string>() : fallback;
}

}  // namespace

std::optional<double> notificationDelay(double afterSeconds)
{
    // For example, 0.2 becomes 1.0, 90 stays 90 and -3 gives none.
    if (!(afterSeconds > 0))  // also NaN
        return std::nullopt;
    return afterSeconds <= 1 ? 1.0 : afterSeconds;
}

void NotificationService::scheduleNotification(const nlohmann::json& payload, const nlohmann::json& msgID)
{
    NotificationRequest request;
    request.title = stringField(payload, "title", kDefaultTitle);
    request.body = stringField(payload, "body", "");
    double delay = 0;
    // A missing or non-numeric value, such as the string "30", leaves 0 and so means at once.
    if (const auto it = payload.find("afterSeconds"); it != payload.end() && it->is_number())
        delay = it->get<double>();
    request.delaySeconds = notificationDelay(delay);

    // The callbacks hold the center and a copy of the channel, not `this`, so they can run after
    // the service has gone; the center must outlive them.
    auto& center = center_;
    center_.requestAuthorization([&center, replies = replies_, request = std::move(request),
                                  msgID](bool granted, std::optional<std::string> error) mutable {
        // Only a missing service or the desktop's own switch is a refusal;
        // a bus that failed to answer is a failure, said as one.
        if (error) {
            replies.reply(msgID, false, "通知创建失败：" + *error);
            return;
        }
        if (!granted) {
            replies.reply(msgID, false, "通知权限未开启，请在「系统设置 → 通知 → QireloAI」中允许");
            return;
        }
        request.identifier = center.newIdentifier();
        center.add(request, [replies, msgID](std::optional<std::string> error) {
            if (error)
                replies.reply(msgID, false, "通知创建失败：" + *error);
            else
                replies.reply(msgID, true, "通知已创建");
        });
    });
}

}  // namespace qirelo
