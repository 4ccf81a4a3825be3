// The reply and speech-push builders: whatever the text, the script is the
// page function's call around valid JSON that gives the text back unchanged
// (with U+FFFD for what is not UTF-8).
#include <cstdint>
#include <string>

#include "bridge/reply_channel.h"
#include "speech/page/speech_bridge.h"

using namespace qirelo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const bool utf8 = nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::ignore)
                      == nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const auto script = replyScript(utf8 ? nlohmann::json(text) : nlohmann::json(0), true, text, text);
    if (!script)
        __builtin_trap();  // every reply is answered
    const std::string prefix = "window.__VXN_NATIVE_RESOLVE && window.__VXN_NATIVE_RESOLVE(";
    const auto json = nlohmann::json::parse(script->substr(prefix.size(), script->size() - prefix.size() - 2));
    if (utf8 && (json["message"] != text || json["text"] != text || json["id"] != text))
        __builtin_trap();
    // A push repairs the text as a reply does: the page gets the same text
    // either way, and the push is never dropped.
    const std::string push = speechPushScript("partial", text);
    const std::string pushPrefix = "window.__VXN_SPEECH_PARTIAL && window.__VXN_SPEECH_PARTIAL((";
    if (push.rfind(pushPrefix, 0) != 0)
        __builtin_trap();
    const auto end = push.rfind(").text);");
    const auto pushed = nlohmann::json::parse(push.substr(pushPrefix.size(), end - pushPrefix.size()));
    if (pushed["text"] != json["text"])
        __builtin_trap();
    return 0;
}
