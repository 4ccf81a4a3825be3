// Dictation through the ONNX engine, end to end: the real library, a model
// made at test time by tests/dictation/sherpa/make_test_model.py (a CTC graph
// that writes 好 for each stretch of loud audio), PulseAudio as the
// microphone. These prove the path from the microphone through the engine
// into the page; they say nothing about how well Mandarin is recognised.
#include <algorithm>
#include <csignal>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dictation/dictation_rig.h"
#include "integration/host_fixture.h"
#include "speech/models/gtk/gtk_speech_model_setup.h"
#include "glib/gobject_ptr.h"
#include "integration/archive_server.h"
#include "speech/models/download_files.h"
#include "speech/models/published_models.h"
#include "speech/models/soup/soup_model_download.h"
#include "speech/client/remote_recognizers.h"
#include "unit/processes.h"

using namespace qirelo;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

fs::path userModelFolder()
{
    return rig::home() / ".local/share/ai.qirelo.Desktop/speech/zh-CN";
}

fs::path tone(double seconds)
{
    const fs::path wav = rig::home() / ("tone-" + std::to_string(seconds) + ".wav");
    if (!fs::exists(wav))
        dictation::runSync("sox -n -r 16000 -c 1 -b 16 '" + wav.string() + "' synth " + std::to_string(seconds)
                           + " sine 440 vol 0.3");
    return wav;
}

}  // namespace

// The user's model folder holds an ONNX test model (the NeMo CTC one unless
// a test names another kind) for the test's length; the PocketSphinx test
// model waits beside it.
class NeuralDictationTest : public rig::HostFixture {
protected:
    virtual std::string kind() const { return "nemo-ctc"; }

    void SetUp() override
    {
        fs::rename(userModelFolder(), parked());
        ASSERT_EQ(dictation::makeTestModel(userModelFolder(), kind()), 0);
        dir.write("res/www/index.html", dictation::kRecordingPage);
        loadPage("Dictation");
    }
    void TearDown() override
    {
        fs::remove_all(userModelFolder());
        fs::rename(parked(), userModelFolder());
    }

    static fs::path parked() { return userModelFolder().parent_path() / "zh-CN.pocketsphinx"; }
    json page(const char* expression)
    {
        return json::parse(rig::evaluate(view(), std::string("JSON.stringify(") + expression + ")").value.value_or("null"));
    }

    // A run of the page's with the model in place: started, one word said,
    // its final in the page.
    void dictateOneWord(dictation::Microphone& microphone)
    {
        EXPECT_EQ(settle("VXN_NATIVE.speechStart()"), R"({"ok":true,"message":"正在听","text":""})");
        microphone.say(tone(1.0));
        ASSERT_TRUE(rig::waitUntil([&] { return page("finals").size() == 1; }, std::chrono::seconds(20)));
        EXPECT_EQ(page("finals"), json::array({"好"}));
    }
};

TEST_F(NeuralDictationTest, LoudnessStreamsIntoThePageAndEndsWithOneFinal)
{
    dictation::Microphone microphone;
    ASSERT_TRUE(microphone.ready());
    EXPECT_EQ(settle("VXN_NATIVE.speechAvailable()"), R"({"ok":true,"message":"系统语音可用","text":""})");
    EXPECT_EQ(settle("VXN_NATIVE.speechStart()"), R"({"ok":true,"message":"正在听","text":""})");

    microphone.say(tone(1.0));
    rig::spin(std::chrono::milliseconds(1200));  // a pause between two utterances
    microphone.say(tone(1.0));
    ASSERT_TRUE(rig::waitUntil([&] { return page("finals").size() == 1; }, std::chrono::seconds(20)));
    rig::spin(std::chrono::milliseconds(500));

    EXPECT_EQ(page("finals"), json::array({"好好"})) << "two utterances, joined without a space";
    const auto partials = page("partials");
    ASSERT_FALSE(partials.empty());
    EXPECT_EQ(partials.front(), "好") << "the first utterance showed while it was heard";
    EXPECT_EQ(partials.back(), "好好");
    EXPECT_EQ(settle("VXN_NATIVE.speechStop()"), R"({"ok":true,"message":"ok","text":"好好"})");
}

// A model whose file is damaged: the app tells the page dictation is not
// available, and nothing crashes.
TEST_F(NeuralDictationTest, ACorruptModelIsNotAvailable)
{
    const fs::path model = userModelFolder() / "model.onnx";
    std::string bytes;
    {
        std::ifstream in(model, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // The page is told why, in the words of what found it.
    const auto unavailable = [](const char* cause) {
        return json({{"ok", false},
                     {"message", speechProblemMessage(SpeechProblem{SpeechProblem::Kind::ModelFailed, cause})},
                     {"text", ""}});
    };
    dictation::Microphone microphone;
    ASSERT_TRUE(microphone.ready());

    // Cut short: not an ONNX file any more, seen before anything loads
    // (by the worker that reads each new state of the folder, a moment
    // later; the main thread reads no model).
    std::ofstream(model, std::ios::binary | std::ios::trunc) << bytes.substr(0, bytes.size() / 2);
    EXPECT_TRUE(rig::waitUntil([&] {
        return settle("VXN_NATIVE.speechAvailable()") == R"({"ok":false,"message":"系统语音不可用","text":""})";
    }, std::chrono::seconds(10)));
    EXPECT_EQ(json::parse(settle("VXN_NATIVE.speechStart()")),
              unavailable("model.onnx 不是有效的 ONNX 模型文件（可能已损坏或不完整）"));

    // Its graph garbled, its metadata intact: the engine refuses it when it
    // loads; the run ends with an empty final and the model is not offered
    // again.
    std::string garbled = bytes;
    const auto op = garbled.find("ReduceMax");
    ASSERT_NE(op, std::string::npos);
    garbled.replace(op, 9, "NoSuchOp!");
    std::ofstream(model, std::ios::binary | std::ios::trunc) << garbled;
    EXPECT_EQ(settle("VXN_NATIVE.speechStart()"), R"({"ok":true,"message":"正在听","text":""})");
    ASSERT_TRUE(rig::waitUntil([&] { return page("finals").size() == 1; }, std::chrono::seconds(10)));
    EXPECT_EQ(page("finals"), json::array({""}));
    EXPECT_EQ(settle("VXN_NATIVE.speechAvailable()"), R"({"ok":false,"message":"系统语音不可用","text":""})");
    const auto refused = json::parse(settle("VXN_NATIVE.speechStart()"));
    EXPECT_EQ(refused["ok"], false);
    const std::string why = refused["message"];
    EXPECT_EQ(why.rfind("语音模型无法使用：模型无法加载：", 0), 0u) << why;
    EXPECT_THAT(why, ::testing::HasSubstr("NoSuchOp!")) << "the engine's own words";

    // Mended (a new state of the files): offered and used again.
    std::ofstream(model, std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_EQ(settle("VXN_NATIVE.speechStart()"), R"({"ok":true,"message":"正在听","text":""})");
    microphone.say(tone(1.0));
    ASSERT_TRUE(rig::waitUntil([&] { return page("partials").dump().find("好") != std::string::npos; },
                               std::chrono::seconds(10)));
    settle("VXN_NATIVE.speechStop()");
}

namespace {

std::string dialogText(GtkWidget* dialog, const char* property)
{
    gchar* text = nullptr;
    g_object_get(dialog, property, &text, nullptr);
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

}  // namespace

// "安装语音模型…" without the chooser: a model archive as published goes in
// while the app runs and dictation uses it at once; a hostile archive is
// refused with its reason and changes nothing.
TEST_F(NeuralDictationTest, AModelInstalledFromTheMenuIsUsedAtOnce)
{
    const fs::path published = rig::home() / "published";
    ASSERT_EQ(dictation::makeTestModel(published / "sherpa-onnx-test-ctc-zh"), 0);
    const fs::path archive = rig::home() / "sherpa-onnx-test-ctc-zh.tar.bz2";
    ASSERT_EQ(dictation::runSync("tar -C '" + published.string() + "' -cjf '" + archive.string()
                                 + "' sherpa-onnx-test-ctc-zh"),
              0);
    const fs::path hostile = rig::home() / "hostile.tar.gz";
    ASSERT_EQ(dictation::runSync("/usr/bin/python3 -c \"import tarfile, io; t = tarfile.open('" + hostile.string()
                                 + "', 'w:gz'); i = tarfile.TarInfo('../escaped'); i.size = 2;"
                                   " t.addfile(i, io.BytesIO(b'hi')); t.close()\""),
              0);
    fs::remove_all(userModelFolder());
    EXPECT_EQ(settle("VXN_NATIVE.speechAvailable()"), R"({"ok":false,"message":"系统语音不可用","text":""})");

    fakes::RecordingWorkspace browser;
    SoupModelDownload offline("http://127.0.0.1:9", log);  // refused: not HTTPS
    GtkSpeechModelSetup setup(userModelFolder(), speech.loadCheck(), offline, browser, queue, log);
    setup.install(archive);
    EXPECT_TRUE(setup.installing()) << "a progress window shows while it unpacks and loads";
    ASSERT_TRUE(rig::waitUntil([&] { return setup.outcomeDialog() != nullptr; }, std::chrono::seconds(30)));
    EXPECT_FALSE(setup.installing());
    EXPECT_EQ(dialogText(setup.outcomeDialog(), "text"), "已安装语音模型：NeMo CTC（非流式）");
    EXPECT_EQ(settle("VXN_NATIVE.speechAvailable()"), R"({"ok":true,"message":"系统语音可用","text":""})");

    dictation::Microphone microphone;
    ASSERT_TRUE(microphone.ready());
    dictateOneWord(microphone);

    setup.install(hostile);
    ASSERT_TRUE(rig::waitUntil([&] {
        return setup.outcomeDialog() && dialogText(setup.outcomeDialog(), "text") == "无法安装语音模型";
    }, std::chrono::seconds(30)));
    EXPECT_THAT(dialogText(setup.outcomeDialog(), "secondary-text"), ::testing::HasSubstr("之外的路径"));
    EXPECT_FALSE(fs::exists(userModelFolder().parent_path().parent_path() / "escaped"));
    EXPECT_EQ(settle("VXN_NATIVE.speechAvailable()"), R"({"ok":true,"message":"系统语音可用","text":""})");
    EXPECT_TRUE(fs::exists(userModelFolder() / "model.onnx")) << "the installed model stays";
}

// A new user picks a model from the list: its size is asked from the
// server first, the download shows its figures and can be cancelled, the
// next try continues it, and the model it installs is used at once.
TEST_F(NeuralDictationTest, AModelDownloadedFromTheListIsUsedAtOnce)
{
    const fs::path published = rig::home() / "published-for-download";
    ASSERT_EQ(dictation::makeTestModel(published / "sherpa-onnx-test-ctc-zh"), 0);
    // Some megabytes that do not compress, as a real model's weights, for
    // figures to show.
    {
        std::ofstream weights(published / "sherpa-onnx-test-ctc-zh" / "weights.bin", std::ios::binary);
        std::mt19937 random(7);
        for (int i = 0; i < 750000; ++i) {
            const std::uint32_t word = random();
            weights.write(reinterpret_cast<const char*>(&word), sizeof word);
        }
    }
    const fs::path archiveFile = rig::home() / "served.tar.bz2";
    ASSERT_EQ(dictation::runSync("tar -C '" + published.string() + "' -cjf '" + archiveFile.string()
                                 + "' sherpa-onnx-test-ctc-zh"),
              0);
    std::ifstream in(archiveFile, std::ios::binary);
    const std::string archive{std::istreambuf_iterator<char>(in), {}};
    std::atomic<int> gets{0};
    test::ArchiveServer server([&](const test::ArchiveServer::Request& request,
                                   test::ArchiveServer::Connection& connection) {
        if (request.method == "HEAD" && request.path.find(kPublishedModels[0].name) != std::string::npos) {
            connection.send("HTTP/1.1 200 OK\r\nContent-Length: 1051000000\r\n\r\n");  // over the limit
            return;
        }
        if (request.method == "GET" && ++gets == 1) {
            // The first try gets half, then waits for the cancel.
            test::ArchiveServer::serveFile(request, connection, archive, "\"t1\"", archive.size() / 2);
            connection.pause(20000);
            return;
        }
        test::ArchiveServer::serveFile(request, connection, archive, "\"t1\"");
    });
    DownloadPolicy loopback;
    loopback.plainHttpHosts = {"127.0.0.1"};
    SoupModelDownload downloader(server.address("/release"), log, loopback);
    fs::remove_all(userModelFolder());
    fakes::RecordingWorkspace browser;
    GtkSpeechModelSetup setup(userModelFolder(), speech.loadCheck(), downloader, browser, queue, log);

    setup.chooseAndInstall();
    const std::string size = approximateSize(archive.size());
    ASSERT_TRUE(rig::waitUntil([&] {
        for (std::size_t i = 1; i < std::size(kPublishedModels); ++i)
            if (setup.rowText(i).find(size) == std::string::npos)
                return false;
        return setup.rowText(0).find("约 1051 MB") != std::string::npos;
    }));
    EXPECT_THAT(setup.rowText(0), ::testing::HasSubstr("SenseVoice · 非流式 · 普通话、英语、日语、韩语、粤语 · 内存约 0.5 GB"));
    EXPECT_THAT(setup.rowText(0), ::testing::Not(::testing::HasSubstr("推荐"))) << "over 500 MB";
    EXPECT_THAT(setup.rowText(1), ::testing::EndsWith("· 推荐")) << "the most accurate that fits";
    EXPECT_THAT(setup.rowText(6), ::testing::HasSubstr("Zipformer · 流式 · 普通话 · 内存约 0.1 GB"));
    EXPECT_THAT(setup.rowText(6), ::testing::Not(::testing::HasSubstr("推荐")));

    gtk_dialog_response(GTK_DIALOG(setup.guideDialog()), GtkSpeechModelSetup::kDownloadAndInstall);
    EXPECT_TRUE(setup.downloading());
    // The recommended model is the one chosen unless the user picks another.
    const DownloadFiles files(userModelFolder(), kPublishedModels[1].name);
    ASSERT_TRUE(rig::waitUntil([&] {
        std::error_code ec;
        return fs::file_size(files.partial(), ec) == archive.size() / 2 &&
               setup.progressText().find("1.5 MB / 3.0 MB") == 0;
    })) << setup.progressText();
    gtk_button_clicked(GTK_BUTTON(setup.cancelButton()));
    EXPECT_FALSE(setup.downloading());
    EXPECT_FALSE(setup.installing());
    EXPECT_EQ(setup.outcomeDialog(), nullptr) << "the user asked: nothing more to say";
    ASSERT_TRUE(rig::waitUntil([&] { return !downloader.running(); }));
    EXPECT_EQ(fs::file_size(files.partial()), archive.size() / 2);

    setup.chooseAndInstall();
    gtk_dialog_response(GTK_DIALOG(setup.guideDialog()), GtkSpeechModelSetup::kDownloadAndInstall);
    ASSERT_TRUE(rig::waitUntil([&] { return setup.outcomeDialog() != nullptr; }, std::chrono::seconds(30)));
    EXPECT_EQ(dialogText(setup.outcomeDialog(), "text"), "已安装语音模型：NeMo CTC（非流式）");
    EXPECT_FALSE(fs::exists(files.partial()));
    EXPECT_FALSE(fs::exists(files.archive())) << "the archive goes once installed";
    EXPECT_LT(server.bytesSent(), archive.size() + 8192) << "the second try continued the first";
    EXPECT_FALSE(fs::exists(DownloadFiles(userModelFolder(), kPublishedModels[0].name).partial()));
    EXPECT_EQ(settle("VXN_NATIVE.speechAvailable()"), R"({"ok":true,"message":"系统语音可用","text":""})");

    dictation::Microphone microphone;
    ASSERT_TRUE(microphone.ready());
    dictateOneWord(microphone);
}

// The page's first try without a model: its answer is as before, and a bar
// above the page offers the download; its button opens the list, and once
// closed it does not come back in this run.
TEST_F(NeuralDictationTest, AStartWithoutAModelOffersTheDownloadInABar)
{
    fs::remove_all(userModelFolder());
    ASSERT_TRUE(rig::waitUntil([&] {
        return settle("VXN_NATIVE.speechAvailable()") == R"({"ok":false,"message":"系统语音不可用","text":""})";
    }, std::chrono::seconds(10)));
    // The app's window: a box whose last child is the page.
    GObjectPtr<GtkApplication> app(gtk_application_new("ai.qirelo.BarTest", G_APPLICATION_NON_UNIQUE));
    ASSERT_TRUE(g_application_register(G_APPLICATION(app.get()), nullptr, nullptr));
    g_application_set_default(G_APPLICATION(app.get()));
    GtkWidget* appWindow = gtk_application_window_new(app.get());
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* pageStandIn = gtk_label_new("page");
    gtk_box_pack_start(GTK_BOX(box), pageStandIn, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(appWindow), box);
    gtk_widget_show_all(appWindow);
    SoupModelDownload offline("http://127.0.0.1:9", log);
    fakes::RecordingWorkspace browser;
    GtkSpeechModelSetup setup(userModelFolder(), speech.loadCheck(), offline, browser, queue, log);
    speech.bridge().setNoModelHandler([&] { setup.offerDownload(); });
    auto children = [&] {
        std::vector<GtkWidget*> out;
        GList* list = gtk_container_get_children(GTK_CONTAINER(box));
        for (GList* at = list; at; at = at->next)
            out.push_back(GTK_WIDGET(at->data));
        g_list_free(list);
        return out;
    };
    dictation::Microphone microphone;
    ASSERT_TRUE(microphone.ready());
    const auto noModel = json{{"ok", false},
                              {"message", speechProblemMessage(SpeechProblem{SpeechProblem::Kind::NoModel})},
                              {"text", ""}};

    EXPECT_EQ(json::parse(settle("VXN_NATIVE.speechStart()")), noModel);
    GtkWidget* bar = setup.offerBar();
    ASSERT_TRUE(bar);
    EXPECT_EQ(children(), (std::vector<GtkWidget*>{bar, pageStandIn})) << "above the page";
    EXPECT_EQ(json::parse(settle("VXN_NATIVE.speechStart()")), noModel);
    EXPECT_EQ(children().size(), 2u) << "one bar however often the page tries";

    gtk_info_bar_response(GTK_INFO_BAR(bar), GTK_RESPONSE_OK);
    EXPECT_EQ(setup.offerBar(), nullptr);
    ASSERT_TRUE(setup.guideDialog()) << "the button opens the list";
    gtk_dialog_response(GTK_DIALOG(setup.guideDialog()), GTK_RESPONSE_CANCEL);
    EXPECT_EQ(json::parse(settle("VXN_NATIVE.speechStart()")), noModel);
    ASSERT_TRUE(setup.offerBar()) << "not closed: offered again";

    gtk_info_bar_response(GTK_INFO_BAR(setup.offerBar()), GTK_RESPONSE_CLOSE);
    EXPECT_EQ(setup.offerBar(), nullptr);
    EXPECT_EQ(json::parse(settle("VXN_NATIVE.speechStart()")), noModel);
    EXPECT_EQ(setup.offerBar(), nullptr) << "closed: not again in this run";
    EXPECT_EQ(children(), std::vector<GtkWidget*>{pageStandIn});

    speech.bridge().setNoModelHandler(nullptr);
    gtk_widget_destroy(appWindow);
    g_application_set_default(nullptr);
}

// A user without a model starts from the menu item: its first window names
// the published models that work and opens their download page in the
// default browser, staying up for the pick that follows.
TEST_F(NeuralDictationTest, TheInstallGuideLeadsToThePublishedModels)
{
    fakes::RecordingWorkspace browser;
    SoupModelDownload offline("http://127.0.0.1:9", log);  // refused: not HTTPS
    GtkSpeechModelSetup setup(userModelFolder(), speech.loadCheck(), offline, browser, queue, log);
    setup.chooseAndInstall();
    GtkWidget* guide = setup.guideDialog();
    ASSERT_TRUE(guide);
    const std::string text = dialogText(guide, "secondary-text");
    for (std::size_t i = 0; i < std::size(kPublishedModels); ++i)
        EXPECT_THAT(setup.rowText(i), ::testing::HasSubstr(kPublishedModels[i].name));
    EXPECT_THAT(text, ::testing::HasSubstr(kSpeechModelDownloadPage));
    // No size from a server that cannot be asked.
    ASSERT_TRUE(rig::waitUntil([&] { return setup.rowText(0).find("大小未知") != std::string::npos; }));
    EXPECT_THAT(setup.rowText(0), ::testing::Not(::testing::HasSubstr("推荐")));

    // The same models as the README's table of what works, and its page.
    std::ifstream in(fs::path(QIRELO_DICTATION_FIXTURES) / "../../README.md");
    const std::string readme{std::istreambuf_iterator<char>(in), {}};
    EXPECT_THAT(readme, ::testing::HasSubstr(kSpeechModelDownloadPage));
    std::set<std::string> listed;  // the names in the rows of the models' table
    std::istringstream lines(readme);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("| `sherpa-onnx-", 0) != 0)
            continue;
        for (auto at = line.find("`sherpa-onnx-"); at != std::string::npos; at = line.find("`sherpa-onnx-", at + 1)) {
            const auto end = line.find('`', at + 1);
            listed.insert(line.substr(at + 1, end - at - 1));
        }
    }
    std::set<std::string> offered;
    for (const auto& model : kPublishedModels)
        offered.insert(model.name);
    EXPECT_EQ(listed, offered);

    gtk_dialog_response(GTK_DIALOG(guide), GtkSpeechModelSetup::kOpenDownloadPage);
    EXPECT_EQ(browser.opened, std::vector<std::string>{"https://github.com/k2-fsa/sherpa-onnx/releases/tag/asr-models"});
    EXPECT_EQ(setup.guideDialog(), guide) << "still up for the pick";

    setup.chooseAndInstall();  // the menu again: the same guide comes forward
    EXPECT_EQ(setup.guideDialog(), guide);
    gtk_dialog_response(GTK_DIALOG(guide), GTK_RESPONSE_CANCEL);
    EXPECT_EQ(setup.guideDialog(), nullptr);
    EXPECT_EQ(browser.opened.size(), 1u);
    EXPECT_FALSE(setup.installing());
}

namespace {

// The recogniser process this test started (its child, or a process in the
// sandbox it started), if one runs.
std::optional<pid_t> recognizerProcess()
{
    const auto found = test::descendantsNamed("qireloai-speech");
    if (found.empty())
        return std::nullopt;
    return found.front();
}

std::string environmentOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), {}};
    std::replace(text.begin(), text.end(), '\0', '\n');
    return "\n" + text;
}

}  // namespace

// A model that makes the speech library end its process, when it loads or
// when it decodes: the run ends with a final call, the app and its page go
// on, and the model is refused with why until its files change.
TEST_F(NeuralDictationTest, AModelThatEndsTheRecognizerLeavesTheAppRunning)
{
    const struct {
        const char* kind;
        const char* fault;
    } cases[] = {
        {"nemo-ctc", "empty:vocab_size"},                        // the library exits as it loads
        {"sense-voice", "missing:lang_ko"},                      // the same
        {"streaming-paraformer", "negative:decoder_kernel_size"},  // the same
        {"zipformer", "missing:model_type"},                     // it crashes as it loads
        {"nemo-ctc", "output-shape"},                            // it crashes as it decodes
    };
    dictation::Microphone microphone;
    ASSERT_TRUE(microphone.ready());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.fault);
        log.warnings.clear();
        rig::evaluate(view(), "finals = []; partials = []");
        fs::remove_all(userModelFolder());
        ASSERT_EQ(dictation::makeTestModel(userModelFolder(), c.kind, c.fault), 0);
        EXPECT_EQ(settle("VXN_NATIVE.speechStart()"), R"({"ok":true,"message":"正在听","text":""})");
        microphone.say(tone(1.0));
        ASSERT_TRUE(rig::waitUntil([&] { return page("finals").size() == 1; }, std::chrono::seconds(20)));
        EXPECT_EQ(settle("VXN_NATIVE.speechAvailable()"), R"({"ok":false,"message":"系统语音不可用","text":""})");
        const auto refused = json::parse(settle("VXN_NATIVE.speechStart()"));
        EXPECT_EQ(refused["ok"], false);
        EXPECT_THAT(refused["message"].get<std::string>(), ::testing::HasSubstr("识别进程意外退出（"));
        ASSERT_EQ(log.warnings.size(), 1u);
        EXPECT_EQ(log.warnings[0].rfind("识别进程意外退出（", 0), 0u) << log.warnings[0];
    }

    // A good model in its place is used at once.
    fs::remove_all(userModelFolder());
    ASSERT_EQ(dictation::makeTestModel(userModelFolder()), 0);
    rig::evaluate(view(), "finals = []");
    dictateOneWord(microphone);
}

// A recogniser that stops answering while audio flows is ended after the
// documented time; the run ends with what was heard. The process has
// neither the display nor the session bus.
TEST_F(NeuralDictationTest, AHungRecognizerIsEndedAndTheRunWithIt)
{
    dictation::Microphone microphone;
    ASSERT_TRUE(microphone.ready());
    EXPECT_EQ(settle("VXN_NATIVE.speechStart()"), R"({"ok":true,"message":"正在听","text":""})");
    microphone.say(tone(1.0));
    ASSERT_TRUE(rig::waitUntil([&] { return page("partials").dump().find("好") != std::string::npos; },
                               std::chrono::seconds(10)));
    const auto pid = recognizerProcess();
    ASSERT_TRUE(pid);
    const std::string environment = environmentOf(*pid);
    for (const char* name : {"\nDISPLAY=", "\nWAYLAND_DISPLAY=", "\nDBUS_SESSION_BUS_ADDRESS=", "\nXDG_RUNTIME_DIR="})
        EXPECT_EQ(environment.find(name), std::string::npos) << name;
    EXPECT_NE(environment.find("\nHOME="), std::string::npos);
    if (!engines.sandboxRefusal()) {
        // In its sandbox: a network of its own.
        std::error_code ignored;
        EXPECT_NE(fs::read_symlink("/proc/" + std::to_string(*pid) + "/ns/net", ignored),
                  fs::read_symlink("/proc/self/ns/net", ignored));
    }

    ASSERT_EQ(kill(*pid, SIGSTOP), 0);
    ASSERT_TRUE(rig::waitUntil([&] { return page("finals").size() == 1; },
                               kRecognizerStallLimit + std::chrono::seconds(10)));
    EXPECT_EQ(page("finals"), json::array({"好"}));
    EXPECT_EQ(log.warnings, std::vector<std::string>{"识别进程 15 秒没有回应"});
    EXPECT_TRUE(rig::waitUntil([&] { return !recognizerProcess(); }, std::chrono::seconds(5)));
}

// An archive whose model ends the recogniser when it loads or decodes is
// refused by the installer's check, which runs in a process of its own;
// the model in place stays and keeps working, and nothing is left behind.
TEST_F(NeuralDictationTest, TheInstallerRefusesAModelThatEndsTheRecognizer)
{
    fakes::RecordingWorkspace browser;
    SoupModelDownload offline("http://127.0.0.1:9", log);  // refused: not HTTPS
    GtkSpeechModelSetup setup(userModelFolder(), speech.loadCheck(), offline, browser, queue, log);
    for (const char* fault : {"empty:vocab_size", "output-shape"}) {
        SCOPED_TRACE(fault);
        const fs::path published = rig::home() / "faulty" / fault;
        ASSERT_EQ(dictation::makeTestModel(published / "sherpa-onnx-faulty", "nemo-ctc", fault), 0);
        setup.install(published / "sherpa-onnx-faulty");
        ASSERT_TRUE(rig::waitUntil([&] {
            return setup.outcomeDialog() && dialogText(setup.outcomeDialog(), "text") == "无法安装语音模型";
        }, std::chrono::seconds(60)));
        EXPECT_THAT(dialogText(setup.outcomeDialog(), "secondary-text"), ::testing::HasSubstr("识别进程意外退出（"));
        gtk_dialog_response(GTK_DIALOG(setup.outcomeDialog()), GTK_RESPONSE_CLOSE);
        std::set<std::string> beside;  // no scratch folder left
        for (const auto& entry : fs::directory_iterator(userModelFolder().parent_path()))
            beside.insert(entry.path().filename());
        EXPECT_EQ(beside, (std::set<std::string>{"zh-CN", "zh-CN.pocketsphinx"}));
        EXPECT_EQ(settle("VXN_NATIVE.speechAvailable()"), R"({"ok":true,"message":"系统语音可用","text":""})");
    }
    EXPECT_TRUE(log.warnings.empty()) << "the app's own recogniser never failed";
}

// Every kind of model the app loads, streaming or not, each (but NeMo CTC)
// also as its int8 files beside float files that cannot be loaded: a run
// that hears anything has used the int8 ones.
class ModelKindDictationTest : public NeuralDictationTest, public ::testing::WithParamInterface<const char*> {
protected:
    std::string kind() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Kinds, ModelKindDictationTest,
                         ::testing::Values("nemo-ctc", "sense-voice", "sense-voice-int8", "paraformer",
                                           "paraformer-int8", "streaming-paraformer", "streaming-paraformer-int8",
                                           "zipformer", "zipformer-int8", "zipformer2", "zipformer2-int8"),
                         [](const auto& info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// Speech, then silence: the run ends by itself with one final.
TEST_P(ModelKindDictationTest, ARunEndsByItselfAfterSpeech)
{
    dictation::Microphone microphone;
    ASSERT_TRUE(microphone.ready());
    EXPECT_EQ(settle("VXN_NATIVE.speechAvailable()"), R"({"ok":true,"message":"系统语音可用","text":""})");
    EXPECT_EQ(settle("VXN_NATIVE.speechStart()"), R"({"ok":true,"message":"正在听","text":""})");

    microphone.say(tone(1.0));
    ASSERT_TRUE(rig::waitUntil([&] { return page("finals").size() == 1; }, std::chrono::seconds(20)));
    EXPECT_EQ(page("finals"), json::array({"好"}));
    EXPECT_EQ(page("partials").front(), "好") << "shown while it was heard";
    EXPECT_EQ(settle("VXN_NATIVE.speechStop()"), R"({"ok":true,"message":"ok","text":"好"})");
}

// A word heard just before the page stops the run is in the stop reply:
// however little audio follows it, the model is made to decode it.
TEST_P(ModelKindDictationTest, AWordRightBeforeStopIsInTheStopReply)
{
    dictation::Microphone microphone;
    ASSERT_TRUE(microphone.ready());
    // A first run starts the recogniser process and loads the model: the
    // pause below is then the user's, not the start's.
    EXPECT_EQ(settle("VXN_NATIVE.speechStart()"), R"({"ok":true,"message":"正在听","text":""})");
    microphone.say(tone(0.3));
    ASSERT_TRUE(rig::waitUntil([&] { return page("partials").dump().find("好") != std::string::npos; },
                               std::chrono::seconds(30)));
    settle("VXN_NATIVE.speechStop()");
    rig::evaluate(view(), "partials = []");

    EXPECT_EQ(settle("VXN_NATIVE.speechStart()"), R"({"ok":true,"message":"正在听","text":""})");
    microphone.say(tone(1.0));
    // A pause of 1.2 s between the words, however long the first took to
    // show: three seconds of silence would end the run by itself.
    const auto spoken = std::chrono::steady_clock::now();
    ASSERT_TRUE(rig::waitUntil([&] { return page("partials").dump().find("好") != std::string::npos; },
                               std::chrono::seconds(10)));
    const auto shown = std::chrono::steady_clock::now() - spoken;
    if (shown < std::chrono::milliseconds(1200))
        rig::spin(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::milliseconds(1200) - shown));
    microphone.say(tone(0.3));
    EXPECT_EQ(settle("VXN_NATIVE.speechStop()"), R"({"ok":true,"message":"ok","text":"好好"})");
    EXPECT_EQ(page("finals"), json::array()) << "a stopped run gets no final call";
}
