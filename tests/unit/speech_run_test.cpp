/*
 * Drives a speech bridge, built on a fake microphone, recogniser and main queue, through whole
 * runs and checks what the page and the callers get. A test reports results on a task by hand: the
 * bridge takes in the text at once, but the scripts for the page wait in the queue until runAll,
 * and the answer to a stop waits among the delayed calls until runDelayed. The order of these
 * calls decides which run, view or answer a late event meets, and that is what many of the tests
 * vary. The last two check the script text itself, including input that is not valid UTF-8.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <utility>

#include "bridge/reply_channel.h"
#include "fakes/fakes.h"
#include "speech/page/speech_bridge.h"

using namespace qirelo;
using ::testing::ElementsAre;

namespace {

// Builds the expected script without calling speechPushScript, so a mistake there cannot change
// the expectation too. dump() does the quoting and escaping, and it throws on text that is not
// valid UTF-8, so a test with broken bytes has to pass the repaired text here.
std::string call(const char* function, const std::string& text)
{
    return std::string("window.") + function + " && window." + function + "((" + nlohmann::json{{"text", text}}.dump()
        + ").text);";
}

std::string partial(const std::string& text) { return call("__VXN_SPEECH_PARTIAL", text); }
std::string final(const std::string& text) { return call("__VXN_SPEECH_FINAL", text); }

}  // namespace

class SpeechRunTest : public ::testing::Test {
protected:
    // The body runs after the members below are built, so page exists by now. Without a view the
    // pushes would be dropped and the script checks would find nothing.
    SpeechRunTest() { fake.bridge.webView = page; }

    // A refusal and a missing answer both leave ok false; called tells them apart.
    struct Answer {
        bool called = false;
        bool ok = false;
        std::string message;
    };

    // Works only while the fake microphone answers inside start(): the callback writes to a local
    // variable, which is gone once this returns. Tests that hold the microphone back pass their
    // own callback instead.
    Answer start()
    {
        Answer answer;
        fake.bridge.start([&answer](bool ok, const std::string& message) { answer = {true, ok, message}; });
        EXPECT_TRUE(answer.called) << "this microphone answers at once";
        return answer;
    }

    // Runs a whole stop, from the request to its answer. Draining the ordinary queue first shows
    // that the answer is not posted there; runDelayed then lets the 350 ms pass without waiting.
    // It has to run before the return, because the callback refers to the local text.
    std::optional<std::string> stop()
    {
        std::optional<std::string> text;
        fake.bridge.stop([&text](const std::string& t) { text = t; });
        queue.runAll();
        EXPECT_FALSE(text) << "the text comes only after the delay";
        EXPECT_EQ(queue.delayed.back().delay, std::chrono::milliseconds(350));
        queue.runDelayed();
        return text;
    }

    // The task of the newest run; there must be one, as back() on an empty list is undefined. A
    // reference taken from here stays with its own run after a later start, which is how tests
    // report late results for an old run.
    fakes::FakeTask& task() { return *fake.recognizers.recognizer->tasks.back(); }

    // Members are built in this order, and fake is given queue, so queue has to come first.
    fakes::ManualMainQueue queue;
    fakes::FakeSpeech fake{queue};
    // Held by the fixture as well, so scripts can still be read after a test clears the bridge's
    // own webView.
    std::shared_ptr<fakes::FakeWebEngine> page = std::make_shared<fakes::FakeWebEngine>(WebEngineConfig{});
};

TEST_F(SpeechRunTest, StartWithoutAUsableModelSaysWhyAndTouchesNothing)
{
    using K = SpeechProblem::Kind;
    // One problem without a cause and one with: the message has to match speechProblemMessage for
    // both.
    const SpeechProblem cases[] = {
        {K::NoModel},
        {K::ModelFailed, "model.onnx 不是有效的 ONNX 模型文件（可能已损坏或不完整）"},
    };
    for (const auto& problem : cases) {
        fake.recognizers.recognizer->problem = problem;
        const auto answer = start();
        EXPECT_FALSE(answer.ok) << problem.cause;
        EXPECT_EQ(answer.message, speechProblemMessage(problem));
    }
    // Checked after the loop, so the zeros cover both refusals: the model is looked at before a
    // tap, a request or a task is made.
    EXPECT_EQ(fake.audio.tapsInstalled, 0);
    EXPECT_EQ(fake.audio.starts, 0);
    EXPECT_TRUE(fake.recognizers.recognizer->requests.empty());
    EXPECT_TRUE(fake.recognizers.recognizer->tasks.empty());

    // No recogniser for the language at all: no model for it.
    fakes::FakeRecognizers none;
    // A null recogniser, unlike one that reports a problem, has nothing to ask, yet the caller
    // gets the same message as for NoModel.
    none.recognizer = nullptr;
    fakes::FakeAudioEngine otherAudio;
    SpeechBridge without(none, fake.permissions, otherAudio, queue);
    std::optional<std::string> refusal;
    without.start([&refusal](bool started, const std::string& message) {
        if (!started)
            refusal = message;
    });
    EXPECT_EQ(refusal, speechProblemMessage(SpeechProblem{K::NoModel}));
}

TEST_F(SpeechRunTest, SuccessfulStartListens)
{
    const auto answer = start();
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.message, "");
    EXPECT_TRUE(fake.audio.running);
    ASSERT_TRUE(fake.audio.tap);
    // Stops the test here on failure, since task() below needs an entry.
    ASSERT_EQ(fake.recognizers.recognizer->tasks.size(), 1u);
    EXPECT_EQ(task().request, fake.recognizers.recognizer->requests.back());
    EXPECT_TRUE(fake.bridge.listening());
    EXPECT_EQ(fake.bridge.lastText(), "");

    fake.audio.feed(1024);  // the tap appends to the current request
    EXPECT_EQ(fake.recognizers.recognizer->requests.back()->samples, 1024u);
}

TEST_F(SpeechRunTest, PartialsThenFinal)
{
    start();
    task().report(RecognitionResult{"你", false});
    task().report(RecognitionResult{"你好", false});
    task().report(RecognitionResult{"你好", false});  // the same text again is pushed again
    // The bridge's own text changes with the report itself, before any script has been delivered.
    EXPECT_EQ(fake.bridge.lastText(), "你好");
    EXPECT_TRUE(page->scripts.empty()) << "pushes reach the page through the main queue";
    queue.runAll();
    EXPECT_THAT(page->scripts, ElementsAre(partial("你"), partial("你好"), partial("你好")));

    page->scripts.clear();
    auto& finished = task();
    finished.report(RecognitionResult{"你好世界", true});
    queue.runAll();
    // A final result is pushed twice, first as a partial and then as the final text, so the page's
    // partial text is complete before the run is closed.
    EXPECT_THAT(page->scripts, ElementsAre(partial("你好世界"), final("你好世界")));
    EXPECT_FALSE(fake.audio.running);
    EXPECT_FALSE(fake.audio.tap);
    EXPECT_TRUE(finished.cancelled);
    EXPECT_FALSE(fake.bridge.listening());
    EXPECT_EQ(fake.bridge.lastText(), "你好世界");
}

// Speech pushes and fake.bridge replies share the one main queue: what was
// posted first reaches the page first, whichever of the two it is.
TEST_F(SpeechRunTest, PushesAndRepliesReachThePageInTheOrderPosted)
{
    const ReplyChannel replies(queue, page);
    start();
    task().report(RecognitionResult{"你", false});
    replies.reply("r1", true, "ok");
    task().report(RecognitionResult{"你好", false});
    replies.reply("r2", true, "ok");
    queue.runAll();
    // Has to hold before the indexing below.
    ASSERT_EQ(page->scripts.size(), 4u);
    EXPECT_EQ(page->scripts[0], partial("你"));
    // Looks only for the quoted id, so the test does not depend on the rest of the reply's script.
    EXPECT_NE(page->scripts[1].find("\"r1\""), std::string::npos) << page->scripts[1];
    EXPECT_EQ(page->scripts[2], partial("你好"));
    EXPECT_NE(page->scripts[3].find("\"r2\""), std::string::npos) << page->scripts[3];
}

TEST_F(SpeechRunTest, ARunEndsOnceEvenWhenTheFinalResultCarriesAnError)
{
    start();
    auto& finished = task();
    // The text wins over the error that comes with it. This report ends the run, so the second one
    // finds it over and adds no further final call.
    finished.report(RecognitionResult{"好", true}, std::string("recognition ended"));
    finished.report(std::nullopt, std::string("late error"));
    queue.runAll();
    EXPECT_THAT(page->scripts, ElementsAre(partial("好"), final("好")));
}

TEST_F(SpeechRunTest, ErrorBeforeAnyResult)
{
    start();
    task().report(std::nullopt, std::string("no speech"));
    queue.runAll();
    // The page gets a final call even when nothing was heard, with empty text and no partial
    // before it; otherwise it would not learn that the run is over.
    EXPECT_THAT(page->scripts, ElementsAre(final("")));
    EXPECT_FALSE(fake.bridge.listening());
}

TEST_F(SpeechRunTest, InputFailingMidRunEndsItOnce)
{
    start();
    task().report(RecognitionResult{"一半", false});
    // A failed input closes the run with the last partial as its final text. The second failure
    // finds no run to end.
    fake.audio.failure("the fake.audio server went away");
    fake.audio.failure("again");
    queue.runAll();
    EXPECT_THAT(page->scripts, ElementsAre(partial("一半"), final("一半")));
}

// The sound server can take its time over a start: the answer waits for it,
// and a stop or a new start meanwhile ends that run before it listens.
TEST_F(SpeechRunTest, AMicrophoneSlowToStart)
{
    fake.audio.holdStart = true;
    std::vector<std::string> answers;
    auto startRun = [&] {
        // The message is joined to the outcome, so a success with an empty message reads "ok "
        // with the space.
        fake.bridge.start([&](bool ok, const std::string& message) { answers.push_back((ok ? "ok " : "failed ") + message); });
        // Takes the held callback out of the fake and leaves null behind, so each run keeps its
        // own and the test can complete them in any order.
        return std::exchange(fake.audio.heldStart, nullptr);
    };

    auto first = startRun();
    EXPECT_TRUE(answers.empty()) << "no answer before the microphone's";
    EXPECT_TRUE(fake.recognizers.recognizer->tasks.empty());
    first(std::nullopt);
    EXPECT_EQ(answers, std::vector<std::string>{"ok "});
    EXPECT_EQ(fake.recognizers.recognizer->tasks.size(), 1u) << "recognition starts with the microphone";
    EXPECT_TRUE(fake.bridge.listening());

    // Stopped while starting: the start went well, but the run is over.
    auto second = startRun();
    // The old run ends when the new start is asked for, not when the microphone answers it.
    EXPECT_FALSE(fake.bridge.listening()) << "the first run ended with the new start";
    std::optional<std::string> text;
    fake.bridge.stop([&](const std::string& t) { text = t; });
    second(std::nullopt);
    EXPECT_EQ(answers.back(), "ok ");
    // Still the one task of the first run: the microphone did start, but recognition must not
    // begin for a run already stopped.
    EXPECT_EQ(fake.recognizers.recognizer->tasks.size(), 1u);
    EXPECT_FALSE(fake.bridge.listening());
    queue.runDelayed();
    // Empty, because the stopped run never heard anything; the stop does not fall back on an
    // earlier run.
    EXPECT_EQ(text, "");

    // Started again while starting: only the newer run listens; a failed
    // start says why.
    auto third = startRun();
    auto fourth = startRun();
    // The third run was replaced by the fourth, so its microphone answer starts no recognition.
    third(std::nullopt);
    EXPECT_EQ(fake.recognizers.recognizer->tasks.size(), 1u);
    fourth(std::string("device busy"));
    EXPECT_EQ(answers.back(), "failed 麦克风启动失败：device busy");
    EXPECT_EQ(fake.recognizers.recognizer->tasks.size(), 1u);
    auto fifth = startRun();
    fifth(std::nullopt);
    // A failed start does not block the next one: the fifth run gets the second task, bound to the
    // newest request.
    EXPECT_EQ(fake.recognizers.recognizer->tasks.size(), 2u);
    EXPECT_EQ(fake.recognizers.recognizer->tasks.back()->request, fake.recognizers.recognizer->requests.back());
}

TEST_F(SpeechRunTest, EngineThatWillNotStartLeavesTheRunPrimed)
{
    fake.audio.startError = "no device";
    const auto answer = start();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.message, "麦克风启动失败：no device");
    EXPECT_TRUE(fake.recognizers.recognizer->tasks.empty());
    EXPECT_TRUE(fake.audio.tap) << "primed: the tap stays until the next start or stop";
    // A stop must clear up after a failed start as well. It answers with empty text, removes the
    // tap and ends the request, although no task was ever made.
    EXPECT_EQ(stop(), "");
    EXPECT_FALSE(fake.audio.tap);
    EXPECT_TRUE(fake.recognizers.recognizer->requests.back()->ended);
}

TEST_F(SpeechRunTest, StopAfterAPartialHandsBackItsText)
{
    start();
    auto& running = task();
    running.report(RecognitionResult{"你好", false});
    queue.runAll();
    page->scripts.clear();
    // The helper runs the delayed call too, so by the checks below the task has been cancelled and
    // the answer given.
    EXPECT_EQ(stop(), "你好");
    EXPECT_TRUE(fake.recognizers.recognizer->requests.back()->ended);
    EXPECT_FALSE(fake.audio.running);
    EXPECT_FALSE(fake.audio.tap);
    EXPECT_TRUE(running.cancelled);
    EXPECT_FALSE(fake.bridge.listening());
    running.report(std::nullopt, std::string("cancelled"));  // the cancelled task's last word
    queue.runAll();
    EXPECT_TRUE(page->scripts.empty()) << "stop pushes nothing";
}

// The words a stopped run decodes from the audio it still held (the last
// word before the stop) are in the answer, and reach no page.
TEST_F(SpeechRunTest, StopWaitsForTheStoppedRunsLastWords)
{
    start();
    auto& running = task();
    running.report(RecognitionResult{"你好", false});
    queue.runAll();
    page->scripts.clear();

    std::optional<std::string> text;
    fake.bridge.stop([&text](const std::string& t) { text = t; });
    EXPECT_TRUE(fake.recognizers.recognizer->requests.back()->ended);
    EXPECT_FALSE(fake.bridge.listening());
    // Ending the request only says that no more audio comes. Cancelling here as well would lose
    // the words still being decoded.
    EXPECT_FALSE(running.cancelled) << "it still decodes what it holds";
    running.report(RecognitionResult{"你好世界", true});
    queue.runAll();
    EXPECT_FALSE(text);
    // The late words are in the bridge's text before the delay is over, and the answer is read
    // from there when it fires.
    EXPECT_EQ(fake.bridge.lastText(), "你好世界");
    queue.runDelayed();
    EXPECT_EQ(text, "你好世界");
    EXPECT_TRUE(running.cancelled) << "once the answer has gone";
    EXPECT_TRUE(page->scripts.empty()) << "a stopped run gets no final call";

    running.report(RecognitionResult{"太晚了", true});  // after the answer: nowhere
    queue.runAll();
    EXPECT_EQ(fake.bridge.lastText(), "你好世界");

    // Stopped, then started again before the answer: the stopped run's late
    // words go to the answer, not to the new run.
    start();
    auto& second = task();
    second.report(RecognitionResult{"一", false});
    fake.bridge.stop([&text](const std::string& t) { text = t; });
    start();
    // Comes after the new start, yet belongs to the stopped run: its pending answer becomes "一二",
    // while lastText follows the new run and becomes "新".
    second.report(RecognitionResult{"一二", true});
    task().report(RecognitionResult{"新", false});
    queue.runDelayed();
    EXPECT_EQ(text, "一二");
    EXPECT_EQ(fake.bridge.lastText(), "新");
    EXPECT_TRUE(fake.bridge.listening());
}

TEST_F(SpeechRunTest, StopWhenIdleAndStopThenStart)
{
    // A stop with no run before it still answers, with empty text and after the same delay.
    EXPECT_EQ(stop(), "");
    start();
    task().report(RecognitionResult{"上一次", false});
    task().report(RecognitionResult{"上一次", true});
    EXPECT_EQ(stop(), "上一次");  // idle: the last run's text

    // A new run within the 0.35 s does not take the stopped run's text.
    start();
    task().report(RecognitionResult{"你好", false});
    std::optional<std::string> text;
    fake.bridge.stop([&text](const std::string& t) { text = t; });
    // Starting clears the bridge's current text, so the pending answer has to hold on to the
    // stopped run's words itself.
    start();
    task().report(RecognitionResult{"新的一次", false});
    queue.runDelayed();
    EXPECT_EQ(text, "你好");
}

TEST_F(SpeechRunTest, StartWhileListeningReplacesTheRun)
{
    start();
    // Taken before the second start, after which task() returns the new run's task.
    auto& first = task();
    first.report(RecognitionResult{"旧", false});
    start();
    // Cancelled at once, unlike after a stop, because no answer is waiting for this run's last
    // words.
    EXPECT_TRUE(first.cancelled);
    EXPECT_EQ(fake.audio.starts, 2);
    EXPECT_EQ(fake.audio.tapsInstalled, 2);
    EXPECT_EQ(fake.recognizers.recognizer->tasks.size(), 2u);
    EXPECT_EQ(fake.bridge.lastText(), "");
    first.report(RecognitionResult{"旧的迟到结果", true});  // never touches the new run
    EXPECT_TRUE(fake.bridge.listening());
    EXPECT_EQ(fake.bridge.lastText(), "");
}

TEST_F(SpeechRunTest, PushesGoToTheViewOfTheMomentOfDelivery)
{
    start();
    // With no view at delivery the push is dropped, not kept for later: the final check finds "送达"
    // alone.
    fake.bridge.webView.reset();
    task().report(RecognitionResult{"丢掉", false});
    queue.runAll();
    EXPECT_TRUE(page->scripts.empty());
    task().report(RecognitionResult{"送达", false});
    fake.bridge.webView = page;  // set again before the delivery
    queue.runAll();
    EXPECT_THAT(page->scripts, ElementsAre(partial("送达")));
}

TEST(SpeechPushScript, TextReachesThePageUnchanged)
{
    EXPECT_EQ(speechPushScript("partial", "你好"),
              "window.__VXN_SPEECH_PARTIAL && window.__VXN_SPEECH_PARTIAL(({\"text\":\"你好\"}).text);");
    EXPECT_EQ(speechPushScript("final", "a"), "window.__VXN_SPEECH_FINAL && window.__VXN_SPEECH_FINAL(({\"text\":\"a\"}).text);");
    // Any kind other than "partial" is tested here through "other", which gives the same script as
    // "final".
    EXPECT_EQ(speechPushScript("other", "a"), "window.__VXN_SPEECH_FINAL && window.__VXN_SPEECH_FINAL(({\"text\":\"a\"}).text);");
    const std::string tricky = "引号\" 反斜杠\\ 换行\n </script>";
    const std::string script = speechPushScript("partial", tricky);
    // Cuts the JSON object out of the script: from just after the first "((" to the last ").text".
    // For the text "a" that leaves {"text":"a"}, and parsing it must give back the original
    // characters.
    const auto start = script.find("((") + 2;
    const auto end = script.rfind(").text");
    EXPECT_EQ(nlohmann::json::parse(script.substr(start, end - start))["text"], tricky);
}

// A model may hand over bytes that are not UTF-8 (a damaged tokens.txt, a
// sequence cut in half): the page still gets the text, with U+FFFD for each
// bad sequence, as it does in replies, and the run goes on.
TEST_F(SpeechRunTest, TextThatIsNotUtf8ReachesThePageRepaired)
{
    start();
    task().report(RecognitionResult{"你\xff好", false});
    // 0xE5 opens a sequence of three bytes and only two are there. The pair becomes one U+FFFD,
    // not one for each byte.
    task().report(RecognitionResult{"你\xe5\xa5", true});  // a character cut short at the end
    queue.runAll();
    EXPECT_THAT(page->scripts, ElementsAre(partial("你\uFFFD好"), partial("你\uFFFD"), final("你\uFFFD")));
    const auto reply = replyScript("x", true, "你\xe5\xa5", "");
    // replyScript returns an optional, which must hold a script before it is read below.
    ASSERT_TRUE(reply);
    EXPECT_THAT(*reply, ::testing::HasSubstr("\"你\uFFFD\"")) << "replies repair it the same way";
}
