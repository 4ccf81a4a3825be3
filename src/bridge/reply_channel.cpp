#include "bridge/reply_channel.h"

#include "base/json_text.h"

namespace qirelo {

std::optional<std::string> replyScript(const nlohmann::json& id, bool ok, std::string_view message,
                                       std::string_view text)
{
    try {
        nlohmann::json reply = nlohmann::json::object();
        reply["id"] = id;
        reply["ok"] = ok;
        reply["message"] = message;
        reply["text"] = text;
        std::string script = "window.__VXN_NATIVE_RESOLVE && window.__VXN_NATIVE_RESOLVE(";
        // A message or text that is not valid UTF-8 (a file name from the
        // disk, say) still answers the request, with U+FFFD in its place.
        script += jsonText(reply);
        script += ");";
        return script;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

void ReplyChannel::reply(const nlohmann::json& id, bool ok, std::string_view message, std::string_view text) const
{
    auto script = replyScript(id, ok, message, text);
    if (!script)
        return;
    mainQueue_->post([page = page_, script = std::move(*script)] {
        if (auto view = page.lock())
            view->evaluateJavaScript(script, nullptr);
    });
}

}  // namespace qirelo
