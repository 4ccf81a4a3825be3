#include "speech/gst/gst_microphone_probe.h"

#include <gst/gst.h>

namespace qirelo {

void GstMicrophoneProbe::requestSpeechAuthorization(std::function<void(SpeechAuthorization)> handler)
{
    handler(SpeechAuthorization::Authorized);
}

MicrophoneAuthorization GstMicrophoneProbe::microphoneStatus()
{
    return MicrophoneAuthorization::NotDetermined;
}

void GstMicrophoneProbe::requestMicrophoneAccess(std::function<void(bool)> handler)
{
    probe_.run([handler = std::move(handler)] { handler(audioSourcePresent()); });
}

bool audioSourcePresent()
{
    if (!gst_is_initialized() && !gst_init_check(nullptr, nullptr, nullptr))
        return false;
    GstDeviceMonitor* monitor = gst_device_monitor_new();
    gst_device_monitor_add_filter(monitor, "Audio/Source", nullptr);
    bool found = false;
    if (gst_device_monitor_start(monitor)) {
        GList* devices = gst_device_monitor_get_devices(monitor);
        found = devices != nullptr;
        g_list_free_full(devices, gst_object_unref);
        gst_device_monitor_stop(monitor);
    }
    gst_object_unref(monitor);
    return found;
}

}  // namespace qirelo
