// A model that is still loading when runs start and stop: the runs wait for
// that one load (none loads it again), and every hand-over between the
// audio thread, the runs' threads and the main thread is sound (this test
// also runs under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "dictation/dictation_rig.h"
#include "fakes/fakes.h"
#include "integration/desktop_rig.h"
#include "glib/glib_main_queue.h"
#include "app/linux_speech.h"
#include "speech/recognizer/offline_speech.h"
#include "unit/temp_dir.h"

using namespace qirelo;

TEST(NeuralModelLoading, RunsStartingAndStoppingWhileItLoadsShareOneLoad)
{
    test::TempDir models;
    ASSERT_EQ(dictation::makeTestModel(models.path() / "zh-CN"), 0);
    fakes::RecordingLog log;
    GlibMainQueue queue(log);
    OfflineSpeech speech({models.path()}, speechEngineDirectory(), queue, log);
    auto recognizer = speech.recognizers().forLocale("zh-CN");
    ASSERT_FALSE(recognizer->whyUnavailable());

    std::vector<std::int16_t> loud(16000);
    for (std::size_t i = 0; i < loud.size(); ++i)
        loud[i] = static_cast<std::int16_t>((i / 18) % 2 ? 9000 : -9000);  // a square wave: loud

    int finals = 0;
    std::string lastFinal;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Two runs at once, the way a quick stop and start make them: the
        // first is stopped while the model may still be loading.
        auto stoppedRequest = recognizer->makeRequest();
        auto stopped = recognizer->startTask(stoppedRequest, [&](auto, auto) {});
        auto request = recognizer->makeRequest();
        auto task = recognizer->startTask(request, [&](std::optional<RecognitionResult> result, auto error) {
            EXPECT_FALSE(error) << *error;
            if (result && result->isFinal) {
                ++finals;
                lastFinal = result->text;
            }
        });
        // The microphone's thread feeds both while the main thread stops one.
        std::thread microphone([&] {
            for (int i = 0; i < 10; ++i) {
                stoppedRequest->append(AudioBuffer{std::vector<std::int16_t>(1024, 0)});
                request->append(AudioBuffer{std::vector<std::int16_t>(16000, 0)});
            }
            request->append(AudioBuffer{loud});
            request->append(AudioBuffer{std::vector<std::int16_t>(16000, 0)});
            request->endAudio();
        });
        stoppedRequest->endAudio();
        stopped->cancel();
        microphone.join();
        ASSERT_TRUE(rig::waitUntil([&] { return finals == round + 1; }, std::chrono::seconds(60)));
        EXPECT_EQ(lastFinal, "好");
    }
    EXPECT_EQ(speech.neuralEngine().modelsLoaded(), 1);
}
