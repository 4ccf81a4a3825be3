// The process's one speech bridge, on the Linux desktop's parts.
#include "platform/linux/glib_main_queue.h"
#include "platform/linux/gst_audio_engine.h"
#include "platform/linux/gst_speech_permissions.h"
#include "platform/linux/linux_paths.h"
#include "platform/linux/offline_recognizers.h"
#include "speech/speech_bridge.h"

namespace qirelo {

SpeechBridge& SpeechBridge::shared()
{
    // Function-local statics: made once, safely, by whichever thread comes
    // first, and kept until the process ends.
    static GlibMainQueue mainQueue;
    static GstSpeechPermissions permissions;
    static GstAudioEngine engine;
    static OfflineRecognizers recognizers(
        [] {
            std::vector<std::filesystem::path> folders{userDataDirectory() / QIRELO_APP_ID / "speech"};
            if (auto resources = resourceDirectoryOfExecutable())
                folders.push_back(*resources / "speech");
            return folders;
        }(),
        mainQueue);
    static SpeechBridge bridge(recognizers, permissions, engine, mainQueue);
    return bridge;
}

}  // namespace qirelo
