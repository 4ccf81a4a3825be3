// Dictation's recognisers in a process of their own, against a process
// that the test plays: what it writes reaches the page's runs, and whatever
// it does wrong ends the run, not the app.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "fakes/fakes.h"
#include "speech/client/remote_recognizers.h"
#include "unit/temp_dir.h"

using namespace qirelo;
using namespace qirelo::recognizer;
namespace fs = std::filesystem;

namespace {

// The process as the test plays it: what the app sent, and what it may
// say back through `events`.
struct PlayedProcess : RecognizerProcess {
    void send(std::string frame) override
    {
        std::lock_guard<std::mutex> guard(lock);
        FrameReader().feed(frame, sent);
    }
    void kill() override { killed = true; }
    void closeInput() override { inputClosed = true; }

    std::vector<FrameType> sentTypes()
    {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<FrameType> types;
        for (const auto& frame : sent)
            types.push_back(frame.type);
        return types;
    }

    RecognizerEvents events;
    std::mutex lock;
    std::vector<Frame> sent;
    bool killed = false;
    bool inputClosed = false;
};

struct Report {
    std::optional<RecognitionResult> result;
    std::optional<std::string> error;
};

}  // namespace

class RemoteRecognizersTest : public ::testing::Test {
public:  // the cases of a table reach them too
    RemoteRecognizersTest()
    {
        // A PocketSphinx model's files: enough to be found.
        models.write("zh-CN/acoustic-model/mdef", "mdef");
        models.write("zh-CN/dictionary.dict", "你好 n i h ao");
        models.write("zh-CN/language-model.lm", "lm");
    }

    RemoteRecognizers make(RecognizerLimits limits = {})
    {
        return RemoteRecognizers(
            {models.path()},
            [this](RecognizerEvents events, std::string& error) -> std::shared_ptr<RecognizerProcess> {
                ++launches;
                if (!launchError.empty()) {
                    error = launchError;
                    return nullptr;
                }
                process = std::make_shared<PlayedProcess>();
                process->events = std::move(events);
                return process;
            },
            queue, workers, log, limits);
    }

    // Starts a run whose reports go to `reports`.
    std::shared_ptr<RecognitionTask> start(RemoteRecognizers& recognizers, std::shared_ptr<RecognitionRequest>* audio = nullptr)
    {
        auto recognizer = recognizers.forLocale("zh-CN");
        auto request = recognizer->makeRequest();
        if (audio)
            *audio = request;
        auto task = recognizer->startTask(request, [this](std::optional<RecognitionResult> result,
                                                          std::optional<std::string> error) {
            reports.push_back({std::move(result), std::move(error)});
        });
        settle();
        return task;
    }

    // The workers read the model folders and the main queue takes their
    // answer.
    void settle()
    {
        while (!workers.tasks.empty() || !queue.tasks.empty()) {
            workers.runAll();
            queue.runAll();
        }
    }

    void say(FrameType type, std::string_view payload)
    {
        process->events.frame({type, std::string(payload)});
        queue.runAll();
    }
    void hello() { say(FrameType::Hello, helloPayload()); }
    void end(ProcessEnd how)
    {
        process->events.ended(how);
        queue.runAll();
    }

    test::TempDir models;
    fakes::ManualMainQueue queue;
    fakes::ManualWorkers workers;
    fakes::RecordingLog log;
    std::shared_ptr<PlayedProcess> process;
    int launches = 0;
    std::string launchError;
    std::vector<Report> reports;
};

// The run's audio, its end and its reports cross the process in order,
// under the run's number; audio from before the start is not lost.
TEST_F(RemoteRecognizersTest, ARunCrossesTheProcess)
{
    auto recognizers = make();
    auto recognizer = recognizers.forLocale("zh-CN");
    EXPECT_EQ(recognizer->whyUnavailable(), std::nullopt);
    EXPECT_FALSE(recognizers.processRunning()) << "nothing starts before a run";

    auto request = recognizer->makeRequest();
    request->append(AudioBuffer{{1, -2, 3}});
    auto task = recognizer->startTask(request, [this](auto result, auto error) { reports.push_back({result, error}); });
    settle();
    request->append(AudioBuffer{{4}});
    request->endAudio();
    ASSERT_TRUE(process);
    EXPECT_THAT(process->sentTypes(),
                ::testing::ElementsAre(FrameType::Start, FrameType::Audio, FrameType::Audio, FrameType::EndAudio));
    const auto begun = splitRun(process->sent[0].payload);
    ASSERT_TRUE(begun);
    EXPECT_EQ(begun->body, (models.path() / "zh-CN").string());
    const auto first = splitRun(process->sent[1].payload);
    EXPECT_EQ(first->run, begun->run);
    EXPECT_EQ(parseAudio(first->body)->samples, (std::vector<std::int16_t>{1, -2, 3}));

    hello();
    say(FrameType::Heard, withRun(begun->run));
    say(FrameType::Result, withRun(begun->run, resultPayload({"你好", false})));
    say(FrameType::Result, withRun(begun->run + 1, resultPayload({"别的", false})));  // no such run
    say(FrameType::Result, withRun(begun->run, resultPayload({"你好\xff", true})));
    say(FrameType::Result, withRun(begun->run, resultPayload({"之后", false})));  // after its end
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].result->text, "你好");
    EXPECT_FALSE(reports[0].result->isFinal);
    EXPECT_EQ(reports[1].result->text, "你好\xef\xbf\xbd") << "repaired, as any outside text";
    EXPECT_TRUE(reports[1].result->isFinal);
    EXPECT_FALSE(process->killed);
    EXPECT_TRUE(log.warnings.empty());

    // The next run goes to the same process.
    start(recognizers);
    EXPECT_EQ(launches, 1);
}

// However the process fails during a run, the run ends with what it heard
// and one warning says why. A process that started and spoke our version
// failed on its model: the model is refused until its files change. One
// that never got that far (a missing library, another version, a crash
// before its hello) says so, and the model is not blamed.
TEST_F(RemoteRecognizersTest, AFailingProcessEndsTheRunAndRefusesOnlyAModelItFailedOn)
{
    struct Case {
        const char* name;
        bool speaks;  // says hello first
        std::function<void(RemoteRecognizersTest&, std::uint32_t run)> fail;
        std::string cause;
    };
    const Case cases[] = {
        {"crash", true, [](auto& t, auto) { t.end({0, 11}); }, "识别进程意外退出（信号 11）"},
        {"exit", true, [](auto& t, auto) { t.end({255, 0}); }, "识别进程意外退出（退出码 255）"},
        {"text too long", true,
         [](auto& t, auto run) {
             t.say(FrameType::Result, withRun(run, resultPayload({std::string(kMaxTextBytes + 1, 'x'), false})));
             EXPECT_TRUE(t.process->killed);
             t.end({0, 9});
         },
         "识别进程发来无法识别的数据"},
        {"unknown frame", true,
         [](auto& t, auto) {
             t.say(static_cast<FrameType>(99), "");
             t.end({0, 9});
         },
         "识别进程发来无法识别的数据"},
        {"stream cut", true,
         [](auto& t, auto) {
             t.process->events.broken();
             t.queue.runAll();
             t.end({0, 9});
         },
         "识别进程发来无法识别的数据"},
        {"another version", false,
         [](auto& t, auto) {
             std::string other;
             for (int i = 0; i < 4; ++i)
                 other += static_cast<char>(i == 0 ? kProtocolVersion + 1 : 0);
             t.say(FrameType::Hello, other);
             EXPECT_TRUE(t.process->killed);
             t.end({0, 9});
         },
         "识别进程的版本与应用不符"},
        {"missing library", false, [](auto& t, auto) { t.end({127, 0}); },
         "无法启动识别进程：识别程序缺少它需要的库或无法执行（退出码 127）"},
        {"crash before hello", false, [](auto& t, auto) { t.end({0, 11}); },
         "无法启动识别进程：识别进程意外退出（信号 11）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reports.clear();
        log.warnings.clear();
        models.write("zh-CN/dictionary.dict", c.name);  // a new state of the files
        auto recognizers = make();
        auto recognizer = recognizers.forLocale("zh-CN");
        start(recognizers);
        const auto run = splitRun(process->sent[0].payload)->run;
        if (c.speaks) {
            hello();
            say(FrameType::Result, withRun(run, resultPayload({"你好", false})));
        }
        c.fail(*this, run);

        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back().result->text, c.speaks ? "你好" : "");
        EXPECT_TRUE(reports.back().result->isFinal);
        EXPECT_EQ(log.warnings, std::vector<std::string>{c.cause});
        EXPECT_FALSE(recognizers.processRunning());
        const int before = launches;
        if (!c.speaks) {
            EXPECT_EQ(recognizer->whyUnavailable(), std::nullopt) << "the model is not to blame";
            start(recognizers);
            EXPECT_EQ(launches, before + 1) << "the next run tries a process again";
            continue;
        }
        EXPECT_EQ(recognizer->whyUnavailable(), (SpeechProblem{SpeechProblem::Kind::ModelFailed, c.cause}));
        start(recognizers);
        queue.runAll();
        EXPECT_EQ(launches, before) << "no process for a refused model";
        EXPECT_EQ(reports.back().error, c.cause);

        models.write("zh-CN/dictionary.dict", std::string(c.name) + " mended");
        recognizer->whyUnavailable();
        settle();
        EXPECT_EQ(recognizer->whyUnavailable(), std::nullopt);
    }
}

// The model folders are read on a worker, once for each state of their
// files: the main thread's answers come from memory, a run waits for the
// worker's answer, and folders that hold nothing need no reading.
TEST_F(RemoteRecognizersTest, ModelsAreReadOnAWorkerOnceForEachStateOfTheFolders)
{
    auto recognizers = make();
    auto recognizer = recognizers.forLocale("zh-CN");
    ASSERT_EQ(workers.tasks.size(), 1u) << "the folders are read as soon as the locale is asked for";
    EXPECT_EQ(recognizer->whyUnavailable(), std::nullopt) << "files are there: taken to be a model meanwhile";
    EXPECT_EQ(workers.tasks.size(), 1u) << "asked once";
    auto request = recognizer->makeRequest();
    auto task = recognizer->startTask(request, [this](auto result, auto error) { reports.push_back({result, error}); });
    queue.runAll();
    EXPECT_EQ(launches, 0) << "the run waits for the worker";
    settle();
    EXPECT_EQ(launches, 1);
    EXPECT_THAT(process->sentTypes(), ::testing::ElementsAre(FrameType::Start));
    hello();
    recognizer->whyUnavailable();
    start(recognizers);
    EXPECT_TRUE(workers.tasks.empty()) << "the same files are not read again";

    // A refused model replaced by a damaged one: the refusal went with the
    // old files, and the new ones count as a model until the worker has
    // read them.
    start(recognizers);
    say(FrameType::Failed, withRun(splitRun(process->sent.back().payload)->run, "模型无法加载：坏了"));
    ASSERT_TRUE(recognizer->whyUnavailable());
    fs::remove_all(models.path() / "zh-CN");
    models.write("zh-CN/tokens.txt", "a 0\n");
    models.write("zh-CN/model.onnx", "not onnx");
    EXPECT_EQ(recognizer->whyUnavailable(), std::nullopt);
    EXPECT_EQ(workers.tasks.size(), 1u);
    settle();
    const auto damaged = recognizer->whyUnavailable();
    ASSERT_TRUE(damaged);
    EXPECT_EQ(damaged->kind, SpeechProblem::Kind::ModelFailed);
    EXPECT_EQ(damaged->cause, "model.onnx 不是有效的 ONNX 模型文件（可能已损坏或不完整）");

    // Nothing there: known at once.
    fs::remove_all(models.path() / "zh-CN");
    EXPECT_EQ(recognizer->whyUnavailable(), (SpeechProblem{SpeechProblem::Kind::NoModel}));
    EXPECT_TRUE(workers.tasks.empty());
}

// A run that fails before its decoder took any audio failed to load its
// model: the model is refused with the engine's words. A failure after
// that is the run's alone.
TEST_F(RemoteRecognizersTest, AModelThatDoesNotLoadIsRefused)
{
    auto recognizers = make();
    auto recognizer = recognizers.forLocale("zh-CN");
    start(recognizers);
    hello();
    auto run = splitRun(process->sent.back().payload)->run;
    say(FrameType::Heard, withRun(run));
    say(FrameType::Failed, withRun(run, "语音识别出错"));
    EXPECT_EQ(reports.back().error, "语音识别出错");
    EXPECT_EQ(recognizer->whyUnavailable(), std::nullopt);

    start(recognizers);
    run = splitRun(process->sent.back().payload)->run;
    say(FrameType::Failed, withRun(run, "模型无法加载：坏了"));
    EXPECT_EQ(recognizer->whyUnavailable(), (SpeechProblem{SpeechProblem::Kind::ModelFailed, "模型无法加载：坏了"}));
    EXPECT_TRUE(log.warnings.empty()) << "the process is fine";
}

// A process that takes no audio for longer than the limit is killed and
// the run ends; one that cannot start fails the run with why.
TEST_F(RemoteRecognizersTest, AProcessThatStopsTakingAudioIsKilled)
{
    auto recognizers = make({std::chrono::minutes(10), std::chrono::milliseconds(40), std::chrono::milliseconds(40)});
    std::shared_ptr<RecognitionRequest> audio;
    start(recognizers, &audio);
    hello();
    const auto run = splitRun(process->sent[0].payload)->run;
    audio->append(AudioBuffer{{1}});
    say(FrameType::Heard, withRun(run));
    for (int i = 0; i < 3; ++i) {  // taken as it comes
        audio->append(AudioBuffer{{1}});
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        say(FrameType::Heard, withRun(run));
        queue.runDelayed();
    }
    EXPECT_FALSE(process->killed);
    audio->append(AudioBuffer{{1}});
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    queue.runDelayed();
    EXPECT_TRUE(process->killed);
    end({0, 9});
    EXPECT_EQ(log.warnings, std::vector<std::string>{"识别进程 0 秒没有回应"});
    ASSERT_FALSE(reports.empty());
    EXPECT_TRUE(reports.back().result->isFinal);

    launchError = "没有这个文件";
    models.write("zh-CN/dictionary.dict", "changed");
    start(recognizers);
    queue.runAll();
    EXPECT_EQ(reports.back().error, "无法启动识别进程：没有这个文件");
}

// A decoder busy with a long sentence (a slow machine) says so: it is
// given time in proportion to the sentence, and counts as hung only once
// that is over too.
TEST_F(RemoteRecognizersTest, ADecoderBusyWithALongSentenceIsNotTakenForHung)
{
    auto recognizers = make({std::chrono::minutes(10), std::chrono::milliseconds(40), std::chrono::milliseconds(40)});
    std::shared_ptr<RecognitionRequest> audio;
    start(recognizers, &audio);
    hello();
    const auto run = splitRun(process->sent[0].payload)->run;
    audio->append(AudioBuffer{{1}});
    say(FrameType::Heard, withRun(run));
    // 50 ms of sentence: 40 ms + 4 × 50 ms before it counts as hung.
    say(FrameType::Decoding, withRun(run, decodingPayload(std::chrono::milliseconds(50))));
    audio->append(AudioBuffer{{1}});
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    queue.runDelayed();
    EXPECT_FALSE(process->killed) << "busy, not hung";
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    queue.runDelayed();
    EXPECT_TRUE(process->killed) << "longer than its sentence may take";
    end({0, 9});
    EXPECT_EQ(log.warnings, std::vector<std::string>{"识别进程 0 秒没有回应"});
}

// With no run for the idle time, the process's input is closed: it ends by
// itself, which is no failure, and the next run starts another.
TEST_F(RemoteRecognizersTest, AnIdleProcessIsLetGo)
{
    auto recognizers = make();
    auto task = start(recognizers);
    hello();
    const auto run = splitRun(process->sent[0].payload)->run;
    queue.delayed.clear();  // the watchdog
    say(FrameType::Result, withRun(run, resultPayload({"", true})));
    ASSERT_FALSE(queue.delayed.empty());
    EXPECT_EQ(queue.delayed.back().delay, std::chrono::milliseconds(kRecognizerIdleExit));
    queue.runDelayed();
    EXPECT_TRUE(process->inputClosed);
    end({0, 0});
    EXPECT_TRUE(log.warnings.empty());
    EXPECT_FALSE(recognizers.processRunning());

    start(recognizers);
    EXPECT_EQ(launches, 2);
    EXPECT_EQ(recognizers.forLocale("zh-CN")->whyUnavailable(), std::nullopt);

    // A run that starts while the one let go is still on its way out goes
    // to a new process; the old one's end is no failure of it.
    auto letGo = process;
    say(FrameType::Hello, helloPayload());
    const auto next = splitRun(process->sent[0].payload)->run;
    queue.delayed.clear();
    say(FrameType::Result, withRun(next, resultPayload({"", true})));
    queue.runDelayed();
    EXPECT_TRUE(process->inputClosed);
    start(recognizers);
    EXPECT_EQ(launches, 3);
    letGo->events.ended({0, 0});
    queue.runAll();
    EXPECT_TRUE(log.warnings.empty());
    EXPECT_TRUE(recognizers.processRunning());
    EXPECT_EQ(reports.size(), 2u) << "the new run goes on";
}

// A cancelled run tells the process and reports nothing more.
TEST_F(RemoteRecognizersTest, ACancelledRunReportsNothing)
{
    auto recognizers = make();
    auto task = start(recognizers);
    hello();
    const auto run = splitRun(process->sent[0].payload)->run;
    task->cancel();
    EXPECT_EQ(process->sentTypes().back(), FrameType::Cancel);
    say(FrameType::Result, withRun(run, resultPayload({"你好", true})));
    end({0, 11});
    EXPECT_TRUE(reports.empty());
}

TEST(RecognizerProtocol, FramesSurviveAnySplitAndBadLengthsBreakTheStream)
{
    const std::string two = encodeFrame(FrameType::Hello, helloPayload()) + encodeFrame(FrameType::EndAudio, withRun(7));
    for (std::size_t chunk : {std::size_t(1), std::size_t(3), two.size()}) {
        FrameReader reader;
        std::vector<Frame> frames;
        for (std::size_t at = 0; at < two.size(); at += chunk)
            ASSERT_TRUE(reader.feed(std::string_view(two).substr(at, chunk), frames));
        ASSERT_EQ(frames.size(), 2u) << chunk;
        EXPECT_EQ(helloVersion(frames[0].payload), kProtocolVersion);
        EXPECT_EQ(splitRun(frames[1].payload)->run, 7u);
    }
    for (const std::string& bad : {std::string("\0\0\0\0", 4), std::string("\x01\x00\x10\x00", 4)}) {
        FrameReader reader;
        std::vector<Frame> frames;
        EXPECT_FALSE(reader.feed(bad, frames));
        EXPECT_FALSE(reader.feed(two, frames)) << "nothing after it is trusted";
        EXPECT_TRUE(frames.empty());
    }
}

TEST(RecognizerProtocol, TextIsRepairedAndAudioRoundTrips)
{
    const struct {
        std::string in, out;
    } cases[] = {
        {"好", "好"},
        {"\xff" "a", "\xef\xbf\xbd" "a"},
        {"\xe5\xa5", "\xef\xbf\xbd\xef\xbf\xbd"},   // cut short
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(validUtf8(c.in), c.out);
    EXPECT_FALSE(parseResult(std::string(1, '\2') + "x"));
    EXPECT_FALSE(parseAudio("abc"));
    const AudioBuffer audio{{0, 1, -1, 32767, -32768}};
    EXPECT_EQ(parseAudio(audioPayload(audio))->samples, audio.samples);
}
