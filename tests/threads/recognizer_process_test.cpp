// The recogniser process as the app drives it: the microphone's thread
// sends audio while the main thread takes the process's reports through
// the threads that write to and read from the process; going away in the
// middle of a run ends the process without waiting for it, its threads
// reaping it and going by themselves (this test also runs under
// ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/linux_speech.h"
#include "dictation/dictation_rig.h"
#include "fakes/fakes.h"
#include "base/thread_worker_pool.h"
#include "glib/glib_main_queue.h"
#include "integration/desktop_rig.h"
#include "speech/client/remote_recognizers.h"
#include "unit/temp_dir.h"

using namespace qirelo;

namespace {

std::vector<AudioBuffer> speech()
{
    std::vector<AudioBuffer> buffers;
    const auto add = [&](int count, bool loud) {
        for (int i = 0; i < count; ++i) {
            AudioBuffer buffer{std::vector<std::int16_t>(1024, 0)};
            for (std::size_t s = 0; loud && s < buffer.samples.size(); ++s)
                buffer.samples[s] = static_cast<std::int16_t>((s / 18) % 2 ? 9000 : -9000);  // a square wave
            buffers.push_back(std::move(buffer));
        }
    };
    add(8, false);
    add(16, true);
    add(16, false);
    return buffers;
}

}  // namespace

TEST(RecognizerProcess, AudioFromTheMicrophonesThreadCrossesAndTheEndWaitsForNothing)
{
    test::TempDir models;
    ASSERT_EQ(dictation::makeTestModel(models.path() / "zh-CN"), 0);
    fakes::RecordingLog log;
    GlibMainQueue queue(log);
    ThreadWorkerPool workers(log, 1);
    auto recognizers = std::make_unique<RemoteRecognizers>(
        std::vector<std::filesystem::path>{models.path()},
        [&](RecognizerEvents events, std::string& error) {
            return startRecognizerProcess(recognizerProgram(), std::nullopt, queue, std::move(events), error);
        },
        queue, workers, log);
    auto recognizer = recognizers->forLocale("zh-CN");

    std::vector<std::string> finals;
    auto request = recognizer->makeRequest();
    auto task = recognizer->startTask(request, [&](std::optional<RecognitionResult> result, auto error) {
        EXPECT_FALSE(error) << *error;
        if (result && result->isFinal)
            finals.push_back(result->text);
    });
    std::thread microphone([&] {
        for (const auto& buffer : speech())
            request->append(buffer);
        request->endAudio();
    });
    EXPECT_TRUE(rig::waitUntil([&] { return !finals.empty(); }, std::chrono::seconds(30)));
    microphone.join();
    EXPECT_EQ(finals, std::vector<std::string>{"好"});

    // A run that is still hearing audio when the recognisers go.
    std::atomic<bool> stop{false};
    auto next = recognizer->makeRequest();
    auto nextTask = recognizer->startTask(next, [](auto, auto) {});
    std::thread feeding([&] {
        while (!stop) {
            next->append(AudioBuffer{std::vector<std::int16_t>(1024, 0)});
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    rig::spin(std::chrono::milliseconds(300));
    EXPECT_TRUE(recognizers->processRunning());
    recognizers.reset();
    stop = true;
    feeding.join();
    EXPECT_TRUE(log.warnings.empty()) << log.warnings.front();
}

// A program that is not there (a broken install) is told as such, and no
// process is started for it.
TEST(RecognizerProcess, AMissingProgramIsNoProcess)
{
    fakes::RecordingLog log;
    GlibMainQueue queue(log);
    std::string error;
    const auto process = startRecognizerProcess("/nonexistent/qireloai-speech", std::nullopt, queue, {}, error);
    EXPECT_FALSE(process);
    EXPECT_EQ(error.rfind("找不到识别程序 /nonexistent/qireloai-speech（", 0), 0u) << error;
    EXPECT_EQ(checkModelInProcess("/nonexistent/qireloai-speech", std::nullopt, "/tmp", {}, std::chrono::seconds(5))
                  .rfind("无法启动识别进程：找不到识别程序", 0),
              0u);
}
