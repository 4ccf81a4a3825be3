/*
 * Sets a real audio thread against 200 short speech runs to exercise the hand-over of the tap
 * between threads. Starting and ending runs on the main thread changes what the slot holds, while
 * the audio thread keeps loading it and passing it buffers. That thread must be joined before the
 * engine leaves scope, because it reads the engine's slot until told it is done.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fakes/fakes.h"
#include "integration/desktop_rig.h"
#include "glib/glib_main_queue.h"
#include "base/shared_slot.h"
#include "speech/page/speech_bridge.h"

using namespace qirelo;

namespace {

// An input whose tap is called from a thread of its own, as a real audio
// thread would, while the main thread starts and stops runs.
class ThreadedAudio : public AudioEngine {
public:
    bool isRunning() const override { return running_; }
    void stop() override { running_ = false; }
    void installTap(Tap tap) override { tap_.store(std::make_shared<const Tap>(std::move(tap))); }
    void removeTap() override { tap_.store(nullptr); }
    void start(StartHandler handler) override
    {
        running_ = true;
        handler(std::nullopt);
    }
    void setFailureHandler(std::function<void(const std::string&)>) override {}

    void feedUntil(const std::atomic<bool>& done)
    {
        const AudioBuffer buffer{std::vector<std::int16_t>(1024, 7)};
        while (!done) {
            // The loaded pointer shares ownership, so a tap removed at this moment lives until the
            // call returns.
            if (auto tap = tap_.load())
                (*tap)(buffer);
        }
    }

private:
    bool running_ = false;
    SharedSlot<const Tap> tap_;
};

}  // namespace

TEST(AudioTapHandOver, RunsStartAndStopWhileAudioFlows)
{
    fakes::RecordingLog log;
    GlibMainQueue queue(log);
    fakes::FakeRecognizers recognizers;
    fakes::FakeSpeechPermissions permissions;
    ThreadedAudio audio;
    SpeechBridge bridge(recognizers, permissions, audio, queue);

    std::atomic<bool> done{false};
    std::thread audioThread([&] { audio.feedUntil(done); });
    for (int run = 0; run < 200; ++run) {
        bridge.start([](bool, const std::string&) {});
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        // Runs 0, 3, 6 up to 198 end by a final result, 67 in all; the other 133 end by stop.
        if (run % 3 == 0)
            recognizers.recognizer->tasks.back()->report(RecognitionResult{"好", true});
        else
            bridge.stop([](const std::string&) {});
    }
    done = true;
    audioThread.join();
    rig::spin(std::chrono::milliseconds(400));

    // Summed after the join, when the audio thread can no longer add samples.
    size_t appended = 0;
    for (const auto& request : recognizers.recognizer->requests)
        appended += request->samples;
    EXPECT_GT(appended, 0u) << "audio reached the requests while runs came and went";
}
