/*
 * Serves two requests from the page by checking the payload first and then posting the desktop
 * work to the main queue. A payload with nothing usable is answered with a failure on the spot;
 * otherwise the queued task replies. The tasks carry copies of the reply channel and message ID,
 * so they do not refer back to the object that posted them.
 */
#include "links/link_services.h"

#include "links/uri_reference.h"

namespace qirelo {
namespace {

std::optional<std::string> nonEmptyString(const nlohmann::json& payload, const char* key)
{
    const auto it = payload.find(key);
    if (it == payload.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
        return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

void LinkServices::share(const nlohmann::json& payload, const nlohmann::json& msgID)
{
    ShareItems items;
    items.text = nonEmptyString(payload, "text");
    // A malformed URL is dropped without failing the request as long as there is text.
    if (auto url = nonEmptyString(payload, "url"); url && isUriReference(*url))
        items.url = std::move(url);
    if (!items.text && !items.url) {
        replies_.reply(msgID, false, "没有可分享的内容");
        return;
    }
    // The task keeps the page alive until the panel is up.
    mainQueue_.post([page = page_.lock(), items = std::move(items), replies = replies_, msgID] {
        if (page)
            page->showSharePanel(items);
        replies.reply(msgID, true, "已打开分享面板");
    });
}

void LinkServices::openURL(const nlohmann::json& payload, const nlohmann::json& msgID)
{
    auto url = nonEmptyString(payload, "url");
    if (!url || !isUriReference(*url)) {
        replies_.reply(msgID, false, "链接不合法");
        return;
    }
    mainQueue_.post([&workspace = workspace_, url = std::move(*url), replies = replies_, msgID] {
        if (workspace.openUri(url))
            replies.reply(msgID, true, "已在浏览器打开");
        else
            replies.reply(msgID, false, "系统没有可用的打开方式");
    });
}

}  // namespace qirelo
