/*
 * Follows a page's message through the bridge and back: a JSON body is parsed into a request,
 * dispatched by its command, and answered with a script that calls the page's resolver. Replies
 * and pushed scripts go through a batching layer, which sends the first script of a turn at once
 * and joins the later ones. The main queue is run by hand, so the tests can look at the state
 * before a posted task, after it, and after a delayed one. Several tests drop the page midway,
 * because work that is still queued must cope with its absence.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge/bridge_request.h"
#include "app/app_page_bridge.h"
#include "bridge/command_dispatcher.h"
#include "bridge/script_batching_page.h"
#include "bridge/reply_channel.h"
#include "fakes/fakes.h"

using namespace qirelo;
using nlohmann::json;

namespace {

// The && guard makes the script do nothing on a page that has not defined the resolver, instead of
// throwing there.
const std::string kPrefix = "window.__VXN_NATIVE_RESOLVE && window.__VXN_NATIVE_RESOLVE(";

// The reply object inside a resolver call.
json replyOf(const std::string& script)
{
    // rfind with position 0 matches only at the start, so this is a starts-with test. A failed
    // expectation does not stop the function; the parse below then works on whatever text is left.
    EXPECT_EQ(script.rfind(kPrefix, 0), 0u) << script;
    EXPECT_EQ(script.substr(script.size() - 2), ");") << script;
    // Cuts off the prefix and the two closing characters \");\"; what remains must be valid JSON
    // by itself, or parse throws.
    return json::parse(script.substr(kPrefix.size(), script.size() - kPrefix.size() - 2));
}

}  // namespace

TEST(ReplyScript, CompactJsonInsideTheGuardedCall)
{
    const auto script = replyScript("c7", true, "ok", "");
    ASSERT_TRUE(script);
    // The whole text is compared, so spacing and key order count too: nlohmann::json sorts keys,
    // which puts \"id\" first and \"text\" last.
    EXPECT_EQ(*script, kPrefix + R"({"id":"c7","message":"ok","ok":true,"text":""})" + ");");
}

TEST(ReplyScript, IdsKeepTheirJsonType)
{
    // The page looks its request up by this id, so 42 must not come back as \"42\", nor null as 0;
    // arrays and objects are returned whole as well.
    const json ids[] = {0, 42, -3.5, "c1", true, nullptr, json::array({1, "a"}), json{{"k", "v"}}};
    for (const auto& id : ids)
        EXPECT_EQ(replyOf(*replyScript(id, false, "m", "t"))["id"], id) << id.dump();
}

TEST(ReplyScript, TextThatCannotEndTheStringEarly)
{
    // Holds what could break out of a quoted string or a script: a quote, a backslash, a line
    // feed, U+2028 and a closing script tag. Parsing the reply must give back the identical text.
    const std::string tricky = "\"); alert(1); (\" \\ \n \u2028 </script>";
    const auto reply = replyOf(*replyScript(1, true, tricky, tricky));
    EXPECT_EQ(reply["message"], tricky);
    EXPECT_EQ(reply["text"], tricky);
}

TEST(ReplyScript, TextThatIsNotUtf8IsStillAnswered)
{
    // Each byte that cannot belong to a character becomes one U+FFFD: two for \\xff\\xfe, one for
    // the lead byte \\xc3 that has nothing after it. The plain JSON dump would throw on such text,
    // and the page would wait for an answer in vain.
    const auto reply = replyOf(*replyScript(1, true, "坏\xff\xfe名", "a\xc3"));
    EXPECT_EQ(reply["message"], "坏\uFFFD\uFFFD名");
    EXPECT_EQ(reply["text"], "a\uFFFD");
}

TEST(ReplyChannel, DeliversLaterOnTheMainQueueAndNotAfterThePageIsGone)
{
    fakes::ManualMainQueue queue;
    auto page = std::make_shared<fakes::FakeWebEngine>(WebEngineConfig{});
    const ReplyChannel channel(queue, page);
    channel.reply("c1", true, "first");
    channel.reply("c2", false, "second", "t");
    EXPECT_TRUE(page->scripts.empty());  // never evaluated inline
    queue.runAll();
    ASSERT_EQ(page->scripts.size(), 2u);
    EXPECT_EQ(replyOf(page->scripts[0])["id"], "c1");
    EXPECT_EQ(replyOf(page->scripts[1]), (json{{"id", "c2"}, {"ok", false}, {"message", "second"}, {"text", "t"}}));

    channel.reply("c3", true, "late");
    // Lets go of the page while the third reply is still in the queue.
    page.reset();
    queue.runAll();  // nothing to evaluate into, nothing happens
}

TEST(BridgeRequest, ReadsFieldsWithTheirDefaults)
{
    struct Case {
        json body;
        json id;
        std::string cmd;
        json payload;
    };
    // The rows show when a default steps in: a missing id becomes 0 but an explicit null stays
    // null, a cmd that is no string becomes empty, and a payload that is no object, such as \"x\"
    // or [], becomes {}. Unknown or odd values never make the request as a whole invalid.
    const Case cases[] = {
        {{{"id", "c1"}, {"cmd", "notify"}, {"payload", {{"title", "t"}}}}, "c1", "notify", {{"title", "t"}}},
        {json::object(), 0, "", json::object()},
        {{{"id", nullptr}, {"cmd", 5}, {"payload", "x"}}, nullptr, "", json::object()},
        {{{"id", json::array({1})}, {"cmd", "scroll"}, {"payload", json::array()}}, json::array({1}), "scroll", json::object()},
    };
    for (const auto& c : cases) {
        const auto request = parseBridgeRequest(c.body);
        ASSERT_TRUE(request) << c.body.dump();
        EXPECT_EQ(request->id, c.id) << c.body.dump();
        EXPECT_EQ(request->cmd, c.cmd) << c.body.dump();
        EXPECT_EQ(request->payload, c.payload) << c.body.dump();
    }
    // Only an object can be a request. Anything else gives nullopt, and there is then no id to
    // answer to.
    for (const json& body : {json("text"), json(1), json(nullptr), json::array({json::object()})})
        EXPECT_EQ(parseBridgeRequest(body), std::nullopt) << body.dump();
}

// A complete page bridge over fakes. A test feeds it with receive(), runs the queue and reads the
// replies from the fake page.
class DispatcherTest : public ::testing::Test {
protected:
    std::vector<json> replies() { return fakes::repliesOf(*page); }

    fakes::ManualMainQueue queue;
    fakes::FakeSpeech fake{queue};
    std::shared_ptr<fakes::FakeWebEngine> page = std::make_shared<fakes::FakeWebEngine>(WebEngineConfig{});
    fakes::FakeNotificationCenter notifications;
    fakes::RecordingWorkspace workspace;
    fakes::FakePictures pictures;
    fakes::RecordingLog log;
    // Declared last because it is built from the members above; it is therefore also destroyed
    // first, while they still exist.
    AppPageBridge dispatcher{{queue, log, fake.bridge, notifications, workspace, pictures.parts()}, page};
};

TEST_F(DispatcherTest, AnswersItsOwnCommands)
{
    struct Case {
        json body;
        json reply;
    };
    // Commands are matched with their exact case, and an unknown or missing one is still answered,
    // with its name in the message. For scroll only the JSON value false switches off: a missing
    // field, the string \"false\" and the number 0 all leave it on.
    const Case cases[] = {
        {{{"cmd", "speechAvailable"}}, {{"id", 0}, {"ok", true}, {"message", "系统语音可用"}, {"text", ""}}},
        {{{"id", 3}, {"cmd", "SpeechAvailable"}}, {{"id", 3}, {"ok", false}, {"message", "未知的原生指令：SpeechAvailable"}, {"text", ""}}},
        {{{"id", "u"}, {"cmd", ""}}, {{"id", "u"}, {"ok", false}, {"message", "未知的原生指令："}, {"text", ""}}},
        {{{"id", "n"}}, {{"id", "n"}, {"ok", false}, {"message", "未知的原生指令："}, {"text", ""}}},
        {{{"id", "s"}, {"cmd", "scroll"}}, {{"id", "s"}, {"ok", true}, {"message", "scroll-on"}, {"text", ""}}},
        {{{"id", "s"}, {"cmd", "scroll"}, {"payload", {{"enabled", "false"}}}}, {{"id", "s"}, {"ok", true}, {"message", "scroll-on"}, {"text", ""}}},
        {{{"id", "s"}, {"cmd", "scroll"}, {"payload", {{"enabled", 0}}}}, {{"id", "s"}, {"ok", true}, {"message", "scroll-on"}, {"text", ""}}},
        {{{"id", "s"}, {"cmd", "scroll"}, {"payload", {{"enabled", false}}}}, {{"id", "s"}, {"ok", true}, {"message", "scroll-off"}, {"text", ""}}},
    };
    for (const auto& c : cases) {
        page->scripts.clear();
        dispatcher.receive("vxn", c.body);
        queue.runAll();
        // Run again so that a reply posted by a task of the first run would be delivered as well.
        queue.runAll();
        ASSERT_EQ(page->scripts.size(), 1u) << c.body.dump();
        EXPECT_EQ(replies()[0], c.reply) << c.body.dump();
    }
}

TEST_F(DispatcherTest, UnavailableSpeechSaysSo)
{
    // Set before the command is received, since availability is asked of the recognizer at that
    // time or later.
    fake.recognizers.recognizer->problem = SpeechProblem{SpeechProblem::Kind::NoModel};
    dispatcher.receive("vxn", {{"id", 1}, {"cmd", "speechAvailable"}});
    queue.runAll();
    EXPECT_EQ(replies()[0], (json{{"id", 1}, {"ok", false}, {"message", "系统语音不可用"}, {"text", ""}}));
}

TEST_F(DispatcherTest, ScrollChangesTheViewAfterAHop)
{
    dispatcher.receive("vxn", {{"id", 1}, {"cmd", "scroll"}, {"payload", {{"enabled", false}}}});
    EXPECT_FALSE(page->scrollbarVisible);  // nothing before the task runs
    EXPECT_TRUE(page->scripts.empty());
    queue.runAll();
    EXPECT_EQ(page->scrollbarVisible, false);
    ASSERT_EQ(page->scripts.size(), 1u);

    dispatcher.receive("vxn", {{"id", 2}, {"cmd", "scroll"}, {"payload", {{"enabled", true}}}});
    queue.runAll();
    EXPECT_EQ(page->scrollbarVisible, true);
}

TEST_F(DispatcherTest, OtherHandlersAndOtherBodiesGetNoReply)
{
    // The handler's name must be exactly \"vxn\". Bodies that are no objects are dropped without a
    // reply, even under the right name.
    dispatcher.receive("other", {{"id", 1}, {"cmd", "speechAvailable"}});
    dispatcher.receive("VXN", {{"id", 1}, {"cmd", "speechAvailable"}});
    dispatcher.receive("vxn", "a string");
    dispatcher.receive("vxn", json::array({1, 2}));
    dispatcher.receive("vxn", nullptr);
    queue.runAll();
    EXPECT_TRUE(page->scripts.empty());
}

TEST_F(DispatcherTest, SpeechStartAsksPermissionThenStarts)
{
    const SpeechProblem noMicrophone{SpeechProblem::Kind::NoMicrophone};
    // The refusal has to come from the permission step: the reply carries that problem's message,
    // and the audio is not started.
    fake.permissions.microphoneProblem = noMicrophone;
    dispatcher.receive("vxn", {{"id", "a"}, {"cmd", "speechStart"}});
    queue.runAll();
    queue.runAll();
    ASSERT_EQ(replies().size(), 1u);
    EXPECT_EQ(replies()[0], (json{{"id", "a"}, {"ok", false}, {"message", speechProblemMessage(noMicrophone)}, {"text", ""}}));
    EXPECT_EQ(fake.audio.starts, 0) << "no start without a microphone";

    page->scripts.clear();
    // The same dispatcher must work once the obstacle is gone; a refused start leaves nothing
    // behind that blocks the next.
    fake.permissions.microphoneProblem = std::nullopt;
    dispatcher.receive("vxn", {{"id", "b"}, {"cmd", "speechStart"}});
    queue.runAll();
    queue.runAll();
    EXPECT_EQ(replies(), std::vector<json>{(json{{"id", "b"}, {"ok", true}, {"message", "正在听"}, {"text", ""}})});
    EXPECT_EQ(fake.audio.starts, 1);
    // Speech pushes go to this page, through the same batching as replies.
    auto target = fake.bridge.webView.lock();
    // The bridge keeps only a weak reference to its target, so it has to be locked before use.
    ASSERT_TRUE(target);
    page->scripts.clear();
    // Arrives without the queue being run, because it is the first script of its turn.
    target->evaluateJavaScript("push()", nullptr);
    EXPECT_EQ(page->scripts, std::vector<std::string>{"push()"});
}

TEST_F(DispatcherTest, SpeechStopRepliesWithTheTextLater)
{
    dispatcher.receive("vxn", {{"id", "b"}, {"cmd", "speechStart"}});
    queue.runAll();
    queue.runAll();
    // A result reported while listening goes on; its text is what the stop has to return.
    fake.recognizers.recognizer->tasks.back()->report(RecognitionResult{"识别的文字", false});
    queue.runAll();
    page->scripts.clear();
    dispatcher.receive("vxn", {{"id", "c"}, {"cmd", "speechStop"}});
    queue.runAll();
    // The stop does not answer at once: running the queue brings nothing, and the reply comes only
    // after the delayed task.
    EXPECT_TRUE(page->scripts.empty());
    queue.runDelayed();
    queue.runAll();
    EXPECT_EQ(replies(), std::vector<json>{(json{{"id", "c"}, {"ok", true}, {"message", "ok"}, {"text", "识别的文字"}})});
}

TEST_F(DispatcherTest, SpeechRepliesAreDroppedOnceThePageHasGone)
{
    dispatcher.receive("vxn", {{"id", "s"}, {"cmd", "speechStop"}});
    page.reset();
    queue.runAll();
    queue.runDelayed();
    queue.runAll();  // nothing to answer into, nothing happens
}

// Scripts without a completion: the first of a turn goes at once, the rest
// of the turn together once the queue has run, each in a block of its own.
class ScriptBatchingTest : public ::testing::Test {
protected:
    fakes::ManualMainQueue queue;
    std::shared_ptr<fakes::FakeWebEngine> page = std::make_shared<fakes::FakeWebEngine>(WebEngineConfig{});
    // Built from the queue and page above, so it comes after them; the tests write to it and look
    // at what reaches the page.
    ScriptBatchingPage batching{queue, page};
};

TEST_F(ScriptBatchingTest, FirstGoesAtOnceTheRestOfTheTurnTogether)
{
    batching.evaluateJavaScript("a()", nullptr);
    EXPECT_EQ(page->scripts, std::vector<std::string>{"a()"});
    batching.evaluateJavaScript("b()", nullptr);
    batching.evaluateJavaScript("let c = 1", nullptr);
    EXPECT_EQ(page->scripts.size(), 1u) << "the rest wait for the turn to end";
    queue.runAll();
    ASSERT_EQ(page->scripts.size(), 2u);
    // The braces give each script its own scope, so a let in one cannot clash with another, and
    // the catch keeps one that throws from stopping those after it. The line break before the
    // closing brace keeps a trailing // comment from swallowing it.
    EXPECT_EQ(page->scripts[1], "try {\nb()\n} catch (e) {}\ntry {\nlet c = 1\n} catch (e) {}\n");
    EXPECT_EQ(fakes::scriptsOf(page->scripts[1]), (std::vector<std::string>{"b()", "let c = 1"}));

    // The next turn starts afresh; one that waits alone goes alone.
    batching.evaluateJavaScript("d()", nullptr);
    batching.evaluateJavaScript("e()", nullptr);
    queue.runAll();
    // d() goes at once because running the queue ended the earlier turn. e() waited alone and so
    // is sent bare, without the try block.
    EXPECT_EQ(page->scripts, (std::vector<std::string>{"a()", page->scripts[1], "d()", "e()"}));
}

TEST_F(ScriptBatchingTest, ABatchThatDoesNotParseRunsScriptByScript)
{
    batching.evaluateJavaScript("a()", nullptr);
    batching.evaluateJavaScript("b(", nullptr);
    batching.evaluateJavaScript("c()", nullptr);
    queue.runAll();
    ASSERT_EQ(page->scripts.size(), 2u);
    ASSERT_TRUE(page->completions[1]);
    // The true marks a script that did not parse. One syntax error makes the engine reject the
    // entire batch, so none of it has run and sending b( and c() singly repeats nothing.
    page->completions[1](ScriptResult{std::nullopt, "SyntaxError: Unexpected end of script", true});
    EXPECT_EQ(page->scripts, (std::vector<std::string>{"a()", page->scripts[1], "b(", "c()"}));

    // Any other failure ran the batch: nothing runs twice.
    batching.evaluateJavaScript("x()", nullptr);
    batching.evaluateJavaScript("y()", nullptr);
    batching.evaluateJavaScript("z()", nullptr);
    queue.runAll();
    const auto count = page->scripts.size();
    // Here the flag is left out: the batch had started, so y() may already have taken effect, and
    // sending it again could do its work twice.
    page->completions.back()(ScriptResult{std::nullopt, "RangeError: Maximum call stack size exceeded"});
    EXPECT_EQ(page->scripts.size(), count);
}

TEST_F(ScriptBatchingTest, WhatWaitsGoesBeforeALaterScriptOrAFlush)
{
    batching.evaluateJavaScript("a()", nullptr);
    batching.evaluateJavaScript("b()", nullptr);
    // A script with a completion is not held back, but b() was asked for earlier and must reach
    // the page before it.
    batching.evaluateJavaScript("answer()", [](ScriptResult) {});
    batching.evaluateJavaScript("c()", nullptr);
    // Sends c() without waiting for the queue, so the flush that was posted for this turn finds
    // nothing to do.
    batching.flush();
    EXPECT_EQ(page->scripts, (std::vector<std::string>{"a()", "b()", "answer()", "c()"}));
    queue.runAll();
    EXPECT_EQ(page->scripts.size(), 4u) << "nothing was left to send";

    // A page that has gone gets nothing, and a flush posted before the
    // batching went does nothing.
    {
        // A batching has its own turn: first() goes at once although the other one shares the
        // page, and kept() is sent when this one is destroyed.
        ScriptBatchingPage shortLived{queue, page};
        shortLived.evaluateJavaScript("first()", nullptr);
        shortLived.evaluateJavaScript("kept()", nullptr);
    }
    EXPECT_EQ(page->scripts.back(), "kept()") << "what waited went with the batching";
    // Runs the flush posted for the destroyed batching, which must not touch it any more.
    queue.runAll();
    page.reset();
    batching.evaluateJavaScript("lost()", nullptr);
    queue.runAll();
}
