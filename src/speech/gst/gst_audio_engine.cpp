#include "speech/gst/gst_audio_engine.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include "base/guarded.h"
#include "glib/gobject_ptr.h"
#include "base/shared_slot.h"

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
    gst_message_parse_error(message, &error, &debug);
    std::string text = errorText(error);
    if (error)
        g_error_free(error);
    g_free(debug);
    return text;
}

}  // namespace

// The pipeline of the run, touched on the state thread only.
struct GstAudioEngine::Pipeline {
    GstElement* element = nullptr;

    void end()
    {
        if (!element)
            return;
        gst_element_set_state(element, GST_STATE_NULL);
        gst_object_unref(element);
        element = nullptr;
    }
};

namespace {

// Makes and starts the pipeline; none on success, else why not. State thread.
std::optional<std::string> startPipeline(GstAudioEngine::Pipeline& pipeline, GstAudioEngine::Stream& stream)
{
    pipeline.end();
    if (!gst_is_initialized() && !gst_init_check(nullptr, nullptr, nullptr))
        return std::string("GStreamer 无法启动");
    GError* error = nullptr;
    const std::string description = "autoaudiosrc ! audioconvert ! audioresample ! "
                                    "audio/x-raw,format=S16LE,rate=" + std::to_string(kAudioSampleRate)
                                    + ",channels=1,layout=interleaved ! "
                                      "appsink name=sink sync=false max-buffers=256 drop=false";
    GstElement* element = gst_parse_launch(description.c_str(), &error);
    if (!element) {
        std::string text = errorText(error);
        if (error)
            g_error_free(error);
        return text;
    }
    if (error)
        g_error_free(error);

    // No streaming thread runs yet: the samples left from a run before are
    // this thread's to drop.
    stream.pending.clear();
    GstElement* sink = gst_bin_get_by_name(GST_BIN(element), "sink");
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = onNewSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, &stream, nullptr);
    gst_object_unref(sink);

    if (gst_element_set_state(element, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE
        || gst_element_get_state(element, nullptr, nullptr, 3 * GST_SECOND) == GST_STATE_CHANGE_FAILURE) {
        std::string text = "无法启动音频输入";
        GstBus* bus = gst_element_get_bus(element);
        if (GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
            text = messageText(message);
            gst_message_unref(message);
        }
        gst_object_unref(bus);
        gst_element_set_state(element, GST_STATE_NULL);
        gst_object_unref(element);
        return text;
    }
    pipeline.element = element;
    return std::nullopt;
}

}  // namespace

// GStreamer starts when the microphone is first looked for, on the probing
// thread, or with the first start here, on the state thread: not with the
// app.
GstAudioEngine::GstAudioEngine(MainQueue& mainQueue, Log& log)
    : mainQueue_(mainQueue)
    , log_(log)
    , stream_(std::make_shared<Stream>())
    , pipeline_(std::make_shared<Pipeline>())
    , stateThread_(log, 1)
{
}

GstAudioEngine::~GstAudioEngine()
{
    stop();
}

bool GstAudioEngine::isRunning() const
{
    return running_;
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

void GstAudioEngine::start(StartHandler handler)
{
    stop();
    running_ = true;
    const unsigned generation = ++generation_;
    auto& queue = mainQueue_;
    auto alive = liveness_.token();
    stateThread_.run([this, pipeline = pipeline_, stream = stream_, &queue, alive, generation,
                      handler = std::move(handler)]() mutable {
        auto error = startPipeline(*pipeline, *stream);
        // The element goes to the main thread for its bus watch only, with a
        // reference of its own.
        GstElement* element = pipeline->element ? GST_ELEMENT(gst_object_ref(pipeline->element)) : nullptr;
        queue.post([this, alive, generation, element, error = std::move(error), handler = std::move(handler)] {
            if (!alive.alive()) {
                if (element)
                    gst_object_unref(element);
                return;
            }
            // Errors reach the failure handler only while this start's run
            // goes on.
            if (element && running_ && generation == generation_)
                watch(element);
            // The pipeline may have ended meanwhile: its last reference goes
            // where it ended, not here.
            if (element)
                stateThread_.run([element] { gst_object_unref(element); });
            runGuarded(log_, "microphone start", [&] { handler(error); });
        });
    });
}

void GstAudioEngine::watch(GstElement* pipeline)
{
    GstBus* bus = gst_element_get_bus(pipeline);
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
            auto handler = self->failureHandler_;
            runGuarded(self->log_, "microphone failure", [&] { handler(*failure); });
        }
        return G_SOURCE_CONTINUE;
    }, this);
    gst_object_unref(bus);
}

void GstAudioEngine::stop()
{
    if (!running_)
        return;
    running_ = false;
    if (busWatch_)
        g_source_remove(busWatch_);
    busWatch_ = 0;
    stateThread_.run([pipeline = pipeline_] { pipeline->end(); });
}

}  // namespace qirelo
