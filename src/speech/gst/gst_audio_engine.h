#pragma once

#include <atomic>
#include <memory>

#include "base/liveness.h"
#include "base/log.h"
#include "base/thread_worker_pool.h"
#include "base/main_queue.h"
#include "speech/speech.h"

typedef struct _GstElement GstElement;

namespace qirelo {

// The default microphone through GStreamer: autoaudiosrc, converted to
// kAudioSampleRate mono S16, delivered to the tap in 1,024-frame buffers from the
// streaming thread. Input errors after start (and an end of stream) reach
// the failure handler on the main thread.
//
// Starting and stopping the pipeline waits on the sound server, so both run
// on a thread of the engine's own, in the order they were asked for; the
// start handler comes back through the main queue. Calls: main thread.
class GstAudioEngine : public AudioEngine {
public:
    // An exception from a handler goes to `log`.
    GstAudioEngine(MainQueue& mainQueue, Log& log);
    ~GstAudioEngine() override;
    GstAudioEngine(const GstAudioEngine&) = delete;
    GstAudioEngine& operator=(const GstAudioEngine&) = delete;

    bool isRunning() const override;
    void stop() override;
    void installTap(Tap tap) override;
    void removeTap() override;
    void start(StartHandler handler) override;
    void setFailureHandler(std::function<void(const std::string&)> handler) override;

    struct Stream;
    struct Pipeline;

private:
    void watch(GstElement* pipeline);

    MainQueue& mainQueue_;
    Log& log_;
    bool running_ = false;
    unsigned generation_ = 0;  // counts starts
    unsigned busWatch_ = 0;
    std::shared_ptr<Stream> stream_;
    // The pipeline that runs: made, started and ended on the state thread.
    std::shared_ptr<Pipeline> pipeline_;
    std::function<void(const std::string&)> failureHandler_;
    // A start answered after the engine went does nothing.
    Liveness liveness_;
    ThreadWorkerPool stateThread_;  // last: joined before the rest goes
};

}  // namespace qirelo
