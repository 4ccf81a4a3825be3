/*
 * Captures microphone audio through a GStreamer pipeline and hands it to a tap in fixed chunks.
 * start() builds the pipeline and waits for it to come up; from then on the streaming thread calls
 * onNewSample(), which collects samples in the shared Stream and cuts them up. Errors and an end
 * of stream travel over the bus to a watch, which calls the failure handler. A non-null pipeline_
 * is what counts as running.
 */
#include "platform/linux/gst_audio_engine.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include "platform/linux/callback_guard.h"
#include "platform/shared_slot.h"

namespace qirelo {

namespace {
constexpr size_t kFramesPerBuffer = 1024;
}

// What the streaming thread touches: the tap (swapped whole by the main
// thread) and the samples waiting to fill a buffer (its own).
struct GstAudioEngine::Stream {
    SharedSlot<const AudioEngine::Tap> tap;
    std::vector<std::int16_t> pending;
};

namespace {

// Samples pile up in pending until a full chunk is there, and the rest waits for the next call.
// With 1,000 waiting and 1,100 arriving, the 2,100 give two chunks of 1,024 and leave 52. The tap
// is read once per call; without one the chunks are still removed, so pending does not grow.
GstFlowReturn onNewSample(GstAppSink* sink, gpointer data)
{
    auto* stream = static_cast<GstAudioEngine::Stream*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample)
        return GST_FLOW_EOS;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        const auto* samples = reinterpret_cast<const std::int16_t*>(map.data);
        stream->pending.insert(stream->pending.end(), samples, samples + map.size / sizeof(std::int16_t));
        gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
    const auto tap = stream->tap.load();
    while (stream->pending.size() >= kFramesPerBuffer) {
        AudioBuffer chunk;
        chunk.samples.assign(stream->pending.begin(), stream->pending.begin() + kFramesPerBuffer);
        stream->pending.erase(stream->pending.begin(), stream->pending.begin() + kFramesPerBuffer);
        if (tap && *tap)
            (*tap)(chunk);
    }
    return GST_FLOW_OK;
}

std::string messageText(GstMessage* message)
{
    GError* error = nullptr;
    gchar* debug = nullptr;
    // Parsing hands over both the error and the debug string, so both are freed here.
    gst_message_parse_error(message, &error, &debug);
    std::string text = error && error->message ? error->message : "未知错误";
    if (error)
        g_error_free(error);
    g_free(debug);
    return text;
}

}  // namespace

// GStreamer starts when the microphone is first looked for, on the probing
// thread, not with the app.
GstAudioEngine::GstAudioEngine()
    : stream_(std::make_shared<Stream>())
{
}

GstAudioEngine::~GstAudioEngine()
{
    stop();
}

bool GstAudioEngine::isRunning() const
{
    return pipeline_ != nullptr;
}

void GstAudioEngine::installTap(Tap tap)
{
    stream_->tap.store(std::make_shared<const Tap>(std::move(tap)));
}

void GstAudioEngine::removeTap()
{
    stream_->tap.store(nullptr);
}

void GstAudioEngine::setFailureHandler(std::function<void(const std::string&)> handler)
{
    failureHandler_ = std::move(handler);
}

std::optional<std::string> GstAudioEngine::start()
{
    stop();
    if (!gst_is_initialized() && !gst_init_check(nullptr, nullptr, nullptr))
        return std::string("GStreamer 无法启动");
    GError* error = nullptr;
    // With sync=false audio is delivered as it arrives, not by the clock; with drop=false a full
    // queue of 256 holds the source back instead of losing sound.
    GstElement* pipeline = gst_parse_launch(
        "autoaudiosrc ! audioconvert ! audioresample ! "
        "audio/x-raw,format=S16LE,rate=16000,channels=1,layout=interleaved ! "
        "appsink name=sink sync=false max-buffers=256 drop=false",
        &error);
    if (!pipeline) {
        std::string text = error && error->message ? error->message : "未知错误";
        if (error)
            g_error_free(error);
        return text;
    }
    // The parser can return a pipeline and still set an error, which has to be freed.
    if (error)
        g_error_free(error);

    // The old pipeline is stopped and the new one not yet started, so no streaming thread touches
    // pending here.
    stream_->pending.clear();
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = onNewSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, stream_.get(), nullptr);
    gst_object_unref(sink);

    // The state change may finish later, so the second call waits up to three seconds for it. Only
    // a reported failure counts: a pipeline still changing after that is taken as started.
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE
        || gst_element_get_state(pipeline, nullptr, nullptr, 3 * GST_SECOND) == GST_STATE_CHANGE_FAILURE) {
        std::string text = "无法启动音频输入";
        GstBus* bus = gst_element_get_bus(pipeline);
        if (GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
            text = messageText(message);
            gst_message_unref(message);
        }
        gst_object_unref(bus);
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
        return text;
    }

    pipeline_ = pipeline;
    GstBus* bus = gst_element_get_bus(pipeline_);
    busWatch_ = gst_bus_add_watch(bus, [](GstBus* bus, GstMessage* message, gpointer data) -> gboolean {
        auto* self = static_cast<GstAudioEngine*>(data);
        std::optional<std::string> failure;
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
            failure = messageText(message);
        } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) {
            // A failing source can end the stream before it reports why.
            failure = "音频输入已结束";
            if (GstMessage* error = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
                failure = messageText(error);
                gst_message_unref(error);
            }
        }
        if (failure && self->failureHandler_) {
            // Copied so that the running handler stays alive even if it installs another one.
            auto handler = self->failureHandler_;
            guardCallback("microphone failure", [&] { handler(*failure); });
        }
        return G_SOURCE_CONTINUE;
    }, this);
    gst_object_unref(bus);
    return std::nullopt;
}

void GstAudioEngine::stop()
{
    if (!pipeline_)
        return;
    // The watch holds a bare pointer to this engine, so it goes first. The switch to NULL then
    // ends the streaming thread's use of stream_ before the pipeline is released.
    if (busWatch_)
        g_source_remove(busWatch_);
    busWatch_ = 0;
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
    pipeline_ = nullptr;
}

}  // namespace qirelo
