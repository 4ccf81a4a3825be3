#include "speech/page/speech_commands.h"

namespace qirelo {

void SpeechCommands::available(const nlohmann::json& msgID)
{
    const bool available = speech_.available();
    replies_.reply(msgID, available, available ? "系统语音可用" : "系统语音不可用");
}

void SpeechCommands::start(const nlohmann::json& msgID)
{
    speech_.webView = page_;
    // The permission answer refers to the page weakly: a page that has gone
    // gets no reply. The start answer comes before start returns.
    speech_.ensurePermission([page = page_, &speech = speech_, replies = replies_, msgID](bool ok,
                                                                                          const std::string& message) {
        if (page.expired())
            return;
        if (!ok) {
            replies.reply(msgID, false, message);
            return;
        }
        speech.start([replies, msgID](bool started, const std::string& why) {
            replies.reply(msgID, started, started ? "正在听" : why);
        });
    });
}

void SpeechCommands::stop(const nlohmann::json& msgID)
{
    speech_.stop([page = page_, replies = replies_, msgID](const std::string& text) {
        if (page.expired())
            return;
        replies.reply(msgID, true, "ok", text);
    });
}

}  // namespace qirelo
