#pragma once

#include <atomic>
#include <memory>

#include "platform/speech.h"

typedef struct _GstElement GstElement;

namespace qirelo {

// The default microphone through GStreamer: autoaudiosrc, converted to
// 16 kHz mono S16, delivered to the tap in 1,024-frame buffers from the
// streaming thread. Input errors after start (and an end of stream) reach
// the failure handler on the main thread.
class GstAudioEngine : public AudioEngine {
public:
    GstAudioEngine();
    ~GstAudioEngine() override;
    GstAudioEngine(const GstAudioEngine&) = delete;
    GstAudioEngine& operator=(const GstAudioEngine&) = delete;

    bool isRunning() const override;
    void stop() override;
    void installTap(Tap tap) override;
    void removeTap() override;
    std::optional<std::string> start() override;
    void setFailureHandler(std::function<void(const std::string&)> handler) override;

    struct Stream;

private:
    GstElement* pipeline_ = nullptr;
    unsigned busWatch_ = 0;
    std::shared_ptr<Stream> stream_;
    std::function<void(const std::string&)> failureHandler_;
};

}  // namespace qirelo
