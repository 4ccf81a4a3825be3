/*
 * Looks for a microphone by asking GStreamer's device monitor for sources of class Audio/Source.
 * requestMicrophoneAccess hands the blocking search to the pool and passes findAudioSource's
 * answer to the handler there. An empty optional means a source was listed; a SpeechProblem says
 * what stood in the way.
 */
#include "speech/gst/gst_microphone_probe.h"

#include <gst/gst.h>

#include "glib/gobject_ptr.h"

namespace qirelo {

void GstMicrophoneProbe::requestMicrophoneAccess(std::function<void(std::optional<SpeechProblem>)> handler)
{
    probe_.run([handler = std::move(handler)] { handler(findAudioSource()); });
}

std::optional<SpeechProblem> findAudioSource()
{
    if (!gst_is_initialized()) {
        GError* raw = nullptr;
        const bool started = gst_init_check(nullptr, nullptr, &raw);
        // Wrapped before the branch, so the error is released on either path.
        GErrorPtr error(raw);
        if (!started) {
            std::string cause = "GStreamer 无法启动（";
            cause += errorText(error.get());
            cause += "）";
            return SpeechProblem{SpeechProblem::Kind::MicrophoneRefused, cause};
        }
    }
    const auto monitor = adopt(gst_device_monitor_new());
    gst_device_monitor_add_filter(monitor.get(), "Audio/Source", nullptr);
    if (!gst_device_monitor_start(monitor.get())) {
        // GStreamer gives no reason of its own here: none of its device
        // providers (PulseAudio, PipeWire, ALSA) could start.
        return SpeechProblem{SpeechProblem::Kind::MicrophoneRefused,
                             "GStreamer 的设备监视器无法启动（声音服务没有应答，或缺少 GStreamer 的音频插件）"};
    }
    GList* devices = gst_device_monitor_get_devices(monitor.get());
    // An empty GList is a null pointer, so this is decided before the list and its device
    // references are released.
    const bool found = devices != nullptr;
    g_list_free_full(devices, gst_object_unref);
    gst_device_monitor_stop(monitor.get());
    if (!found)
        return SpeechProblem{SpeechProblem::Kind::NoMicrophone};
    return std::nullopt;
}

}  // namespace qirelo
