/*
 * Drives the page's VXN_NATIVE speech calls over a real sound path and checks both the JSON
 * replies and what the page collected in `partials` and `finals`. A run that ends by silence or by
 * losing the sound server pushes one final; one ended by speechStop() hands its text back in the
 * reply instead. A test that needs sound makes its own Microphone and checks ready() before
 * starting a run. The clips are English because main() pairs an English acoustic model with the
 * zh-CN dictionary, which yields the Chinese words expected here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sys/wait.h>

#include "dictation/dictation_rig.h"
#include "integration/host_fixture.h"

using namespace qirelo;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using dictation::Microphone;
using dictation::runSync;

// Festival's speech as 16 kHz mono, without random dither.
fs::path clip(const std::string& text)
{
    const fs::path raw = rig::home() / (text + ".raw.wav");
    const fs::path wav = rig::home() / (text + ".wav");
    // Clips are named by their text, so "hello world" is synthesised once and found again by later
    // calls.
    if (!fs::exists(wav)) {
        // The pipe needs `sh -c`: runSync() splits the line into arguments but starts no shell.
        runSync("sh -c \"echo '" + text + "' | text2wave -o '" + raw.string() + "'\"");
        runSync("sox -D '" + raw.string() + "' -r 16000 -c 1 -b 16 '" + wav.string() + "'");
    }
    return wav;
}

}  // namespace

class DictationTest : public rig::HostFixture {
protected:
    void SetUp() override
    {
        dir.write("res/www/index.html", dictation::kRecordingPage);
        loadPage("Dictation");
    }

    // Without a value the result is JSON null, whose size() is 0, so a wait for one final simply
    // goes on.
    json page(const char* expression) { return json::parse(rig::evaluate(view(), std::string("JSON.stringify(") + expression + ")").value.value_or("null")); }
};

TEST_F(DictationTest, SpeechStreamsIntoThePageAndEndsWithOneFinal)
{
    Microphone microphone;
    ASSERT_TRUE(microphone.ready());
    ASSERT_TRUE(speech.bridge().available());
    EXPECT_EQ(settle("VXN_NATIVE.speechStart()"), R"({"ok":true,"message":"正在听","text":""})");

    microphone.say(clip("hello world"));
    // Well under the three seconds of silence that end a run, so both clips belong to the same
    // one.
    rig::spin(std::chrono::milliseconds(1200));  // a pause between two sentences
    microphone.say(clip("open window"));
    // Three seconds of silence end the run.
    ASSERT_TRUE(rig::waitUntil([&] { return page("finals").size() == 1; }, std::chrono::seconds(20)));
    // The wait above returns at the first final; this leaves time for a wrong second one to show.
    rig::spin(std::chrono::milliseconds(500));

    EXPECT_EQ(page("finals"), json::array({"你好世界打开窗口"}));
    const auto partials = page("partials");
    ASSERT_FALSE(partials.empty());
    EXPECT_EQ(partials.back(), "你好世界打开窗口");
    // The quotes matter: they match a partial that is exactly 你好世界, not the longer 你好世界打开窗口 that
    // begins with it.
    EXPECT_THAT(partials.dump(), ::testing::HasSubstr("\"你好世界\"")) << "the first sentence showed while the user spoke";
    EXPECT_EQ(settle("VXN_NATIVE.speechStop()"), R"({"ok":true,"message":"ok","text":"你好世界打开窗口"})");
}

TEST_F(DictationTest, StopHandsBackWhatWasHeard)
{
    Microphone microphone;
    ASSERT_TRUE(microphone.ready());
    EXPECT_EQ(settle("VXN_NATIVE.speechStart()"), R"({"ok":true,"message":"正在听","text":""})");
    microphone.say(clip("hello world"));
    // Stopping before this partial shows could give a reply without the words.
    ASSERT_TRUE(rig::waitUntil([&] { return page("partials").dump().find("你好世界") != std::string::npos; },
                               std::chrono::seconds(10)));
    EXPECT_EQ(settle("VXN_NATIVE.speechStop()"), R"({"ok":true,"message":"ok","text":"你好世界"})");
    rig::spin(std::chrono::milliseconds(500));
    EXPECT_EQ(page("finals"), json::array()) << "a stopped run pushes no final call";
}

// No sound server at all: GStreamer's device monitor cannot start, and the
// page is told so rather than that there is no microphone.
TEST_F(DictationTest, NoSoundServerIsToldAsSuch)
{
    const SpeechProblem refused{SpeechProblem::Kind::MicrophoneRefused,
                                "GStreamer 的设备监视器无法启动（声音服务没有应答，或缺少 GStreamer 的音频插件）"};
    EXPECT_EQ(json::parse(settle("VXN_NATIVE.speechStart()")),
              json({{"ok", false}, {"message", speechProblemMessage(refused)}, {"text", ""}}));
}

TEST_F(DictationTest, SoundServerDyingMidRunEndsItWithOneFinal)
{
    Microphone microphone;
    ASSERT_TRUE(microphone.ready());
    EXPECT_EQ(settle("VXN_NATIVE.speechStart()"), R"({"ok":true,"message":"正在听","text":""})");
    microphone.say(clip("hello world"));
    // The run must have heard something before the server goes, so that it dies in mid-run.
    ASSERT_TRUE(rig::waitUntil([&] { return !page("partials").empty(); }, std::chrono::seconds(10)));
    microphone.kill();
    ASSERT_TRUE(rig::waitUntil([&] { return page("finals").size() == 1; }, std::chrono::seconds(15)));
    rig::spin(std::chrono::milliseconds(500));
    EXPECT_EQ(page("finals").size(), 1u);
}

// While the sound server takes seconds to answer, dictation waits for it and
// nothing else does: the main loop keeps its pace, another bridge call is
// answered at once, and every start and stop is answered once the server is
// back.
TEST_F(DictationTest, ASlowSoundServerHoldsUpOnlyDictation)
{
    Microphone microphone;
    ASSERT_TRUE(microphone.ready());
    rig::StallWatch watch;
    microphone.freeze();
    // Nothing is awaited between the calls, so ten starts and ten stops pile up while the server
    // is stopped; each adds one entry, hence the 20 awaited below.
    rig::evaluate(view(), "window.__answers = [];"
                          "for (let i = 0; i < 10; ++i) {"
                          "  VXN_NATIVE.speechStart().then(r => __answers.push('start ' + r.ok));"
                          "  VXN_NATIVE.speechStop().then(r => __answers.push('stop ' + r.ok));"
                          "}");
    rig::spin(std::chrono::milliseconds(300));
    rig::evaluate(view(), "window.__other = null; const t = performance.now();"
                          "VXN_NATIVE.speechAvailable().then(() => { __other = performance.now() - t; })");
    // The server is thawed only after this wait, so a call that depended on it would fail here.
    ASSERT_TRUE(rig::waitUntil([&] { return rig::evaluate(view(), "String(window.__other !== null)").value == "true"; }));
    const double otherMs = std::stod(rig::evaluate(view(), "String(__other)").value.value_or("0"));
    // With the 300 ms above, the freeze lasts at least 2 s, twice the bounds checked below.
    rig::spin(std::chrono::milliseconds(1700));
    microphone.thaw();

    ASSERT_TRUE(rig::waitForValue(view(), "String(__answers.length)", "20", std::chrono::seconds(30)))
        << rig::evaluate(view(), "JSON.stringify(__answers)").value.value_or("");
    const json answers = page("__answers");
    // Exact counts show that no start or stop was refused for having waited.
    EXPECT_EQ(std::count(answers.begin(), answers.end(), "start true"), 10) << answers.dump();
    EXPECT_EQ(std::count(answers.begin(), answers.end(), "stop true"), 10) << answers.dump();
    // A hang, not a slow machine, fails these bounds.
    EXPECT_LT(otherMs, 1000.0);
    // In microseconds: 1000 * 1000 is one second, so a main loop blocked for the whole freeze
    // would fail.
    EXPECT_LT(watch.worstMicroseconds(), 1000 * 1000) << "the main loop stalled";
    printf("slow sound server: main-loop worst gap %.1f ms, a bridge call answered in %.1f ms\n",
           watch.worstMicroseconds() / 1000.0, otherMs);
    settle("VXN_NATIVE.speechStop()");
}
