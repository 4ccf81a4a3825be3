#include <algorithm>

#include <gtest/gtest.h>

#include "fakes/fakes.h"
#include "speech/recognizer/offline_recognizers.h"
#include "speech/recognizer/sherpa/neural_run.h"
#include "speech/page/speech_bridge.h"
#include "speech/models/speech_model.h"
#include "unit/onnx_bytes.h"
#include "unit/temp_dir.h"

using namespace qirelo;

class SpeechPermissionTest : public ::testing::Test {
protected:
    struct Outcome {
        bool called = false;
        bool ok = false;
        std::string message;
    };

    Outcome ask()
    {
        Outcome outcome;
        fake.bridge.ensurePermission([&outcome](bool ok, const std::string& message) {
            outcome = {true, ok, message};
        });
        EXPECT_FALSE(outcome.called) << "the completion ran inside ensurePermission";
        queue.runAll();
        return outcome;
    }

    fakes::ManualMainQueue queue;
    fakes::FakeSpeech fake{queue};
};

TEST_F(SpeechPermissionTest, AnswersWhetherThereIsAMicrophone)
{
    using K = SpeechProblem::Kind;
    const std::optional<SpeechProblem> cases[] = {
        std::nullopt,
        SpeechProblem{K::NoMicrophone},
        SpeechProblem{K::MicrophoneRefused, "Connection refused"},
    };
    for (const auto& problem : cases) {
        fake.permissions = {};
        fake.permissions.microphoneProblem = problem;
        const auto outcome = ask();
        const std::string label = problem ? problem->cause + "/" + std::to_string(static_cast<int>(problem->kind)) : "ok";
        EXPECT_TRUE(outcome.called) << label;
        EXPECT_EQ(outcome.ok, !problem) << label;
        EXPECT_EQ(outcome.message, problem ? speechProblemMessage(*problem) : "") << label;
        EXPECT_EQ(fake.permissions.microphoneRequests, 1) << label;
    }
}

// What the page is told, word for word (docs/page-api.md lists the same):
// what is wrong, the cause where there is one, and where the user acts.
TEST(SpeechProblemMessage, SaysWhatIsWrongAndWhatToDo)
{
    using K = SpeechProblem::Kind;
    const struct {
        SpeechProblem problem;
        const char* message;
    } cases[] = {
        {{K::NoModel},
         "没有安装语音模型：请从 sherpa-onnx 的模型发布页（https://github.com/k2-fsa/sherpa-onnx/releases/tag/asr-models）"
         "下载一个普通话模型压缩包，再从菜单 QireloAI → 安装语音模型… 安装"},
        {{K::ModelFailed, "模型缺少 tokens.txt"},
         "语音模型无法使用：模型缺少 tokens.txt。可从菜单 QireloAI → 安装语音模型… 换一个模型"},
        {{K::ModelFailed}, "语音模型无法使用。可从菜单 QireloAI → 安装语音模型… 换一个模型"},
        {{K::NoMicrophone},
         "没有找到麦克风：请接上麦克风，并确认声音服务（PipeWire 或 PulseAudio）在运行、输入设备没有关闭"},
        {{K::MicrophoneRefused, "GStreamer 无法启动（no such plugin）"}, "无法使用麦克风：GStreamer 无法启动（no such plugin）"},
        {{K::MicrophoneRefused}, "无法使用麦克风：声音服务没有应答"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(speechProblemMessage(c.problem), c.message) << c.message;
}

TEST(SpeechAvailability, FollowsTheRecogniserOfZhCn)
{
    fakes::ManualMainQueue queue;
    fakes::FakeSpeech fake{queue};
    EXPECT_EQ(fake.recognizers.asked, std::vector<std::string>{"zh-CN"});
    EXPECT_TRUE(fake.bridge.available());
    fake.recognizers.recognizer->problem = SpeechProblem{SpeechProblem::Kind::NoModel};  // asked afresh each time
    EXPECT_FALSE(fake.bridge.available());

    fakes::FakeRecognizers none;
    none.recognizer = nullptr;
    fakes::FakeAudioEngine otherAudio;
    SpeechBridge without(none, fake.permissions, otherAudio, queue);
    EXPECT_FALSE(without.available());
}

TEST(SpeechAvailability, AStartWithoutAnyModelIsReportedAfterThePageIsAnswered)
{
    using K = SpeechProblem::Kind;
    for (const auto& [problem, reported] : {std::pair{std::optional<SpeechProblem>{}, false},
                                            std::pair{std::optional<SpeechProblem>{{K::NoModel}}, true},
                                            std::pair{std::optional<SpeechProblem>{{K::ModelFailed, "坏了"}}, false},
                                            std::pair{std::optional<SpeechProblem>{{K::NoMicrophone}}, false}}) {
        fakes::ManualMainQueue queue;
        fakes::FakeSpeech fake{queue};
        fake.recognizers.recognizer->problem = problem;
        std::vector<std::string> order;
        fake.bridge.setNoModelHandler([&] { order.push_back("offer"); });
        fake.bridge.start([&](bool ok, const std::string& message) {
            order.push_back(ok ? "started" : message.substr(0, message.find("：")));
        });
        queue.runAll();
        if (reported) {
            EXPECT_EQ(order, (std::vector<std::string>{"没有安装语音模型", "offer"}));
        } else {
            EXPECT_EQ(std::count(order.begin(), order.end(), "offer"), 0)
                << (problem ? static_cast<int>(problem->kind) : -1);
        }
    }
}

TEST(SpeechModel, FindsTheFirstCompleteModelForTheLocale)
{
    test::TempDir dir;
    dir.write("user/zh-CN/acoustic-model/mdef", "m");  // no dictionary: incomplete
    dir.write("res/zh-CN/acoustic-model/mdef", "m");
    dir.write("res/zh-CN/dictionary.dict", "d");
    dir.write("res/zh-CN/grammar.jsgf", "g");
    const std::vector<std::filesystem::path> folders{dir.path() / "user", dir.path() / "res"};

    const auto found = findLocaleModel(folders, "zh-CN");
    ASSERT_TRUE(found);
    const auto& model = std::get<SpeechModel>(*found);
    EXPECT_EQ(model.acousticModel, dir.path() / "res/zh-CN/acoustic-model");
    EXPECT_EQ(model.grammar, dir.path() / "res/zh-CN/grammar.jsgf");
    EXPECT_EQ(model.languageModel, std::nullopt);

    dir.write("user/zh-CN/dictionary.dict", "d");
    dir.write("user/zh-CN/language-model.lm.bin", "l");
    EXPECT_EQ(std::get<SpeechModel>(*findLocaleModel(folders, "zh-CN")).languageModel,
              dir.path() / "user/zh-CN/language-model.lm.bin");

    // A neural model in the user's folder comes before the package's.
    std::filesystem::remove_all(dir.path() / "user/zh-CN");
    dir.write("user/zh-CN/model.int8.onnx", test::modelWith({{"vocab_size", "2"}, {"subsampling_factor", "1"}}));
    dir.write("user/zh-CN/tokens.txt", "<blk> 0\n好 1\n");
    const auto neural = findLocaleModel(folders, "zh-CN");
    ASSERT_TRUE(neural && std::holds_alternative<NeuralSpeechModel>(*neural));
    EXPECT_EQ(std::get<NeuralSpeechModel>(*neural).model, dir.path() / "user/zh-CN/model.int8.onnx");

    EXPECT_EQ(findLocaleModel(folders, "en-US"), std::nullopt);
    EXPECT_EQ(findLocaleModel(folders, "../res/zh-CN"), std::nullopt);
    EXPECT_EQ(findLocaleModel(folders, ""), std::nullopt);
}

namespace {

// PocketSphinx as the recognisers see it: usable or not, as the test says.
class PocketSphinxVerdict : public SpeechModelEngine {
public:
    std::optional<std::string> whyNotUsable(const SpeechModel&) override { return why; }
    std::shared_ptr<RecognitionRun> makeRun(const SpeechModel&, std::shared_ptr<QueuedRequest>, RecognitionHandler,
                                            MainQueue&, bool) override
    {
        return nullptr;
    }
    std::optional<std::string> why;
};

}  // namespace

// What the recogniser finds in the model folders becomes what the page is
// told: nothing there, a model that is damaged or incomplete (the first
// folder that holds anything), an engine that cannot run it.
TEST(SpeechAvailability, TellsNoModelFromAModelThatCannotBeUsed)
{
    using K = SpeechProblem::Kind;
    const test::TempDir noEngine;  // the ONNX engine's folder, without its library
    const std::string nemo = test::modelWith({{"vocab_size", "2"}, {"subsampling_factor", "1"}});
    const std::map<std::string, std::string> pocketSphinx{
        {"acoustic-model/mdef", "m"}, {"dictionary.dict", "d"}, {"grammar.jsgf", "g"}};
    const struct {
        const char* name;
        std::optional<std::map<std::string, std::string>> user;  // the files of user/zh-CN, when it exists
        std::map<std::string, std::string> packaged;  // of res/zh-CN
        std::optional<std::string> sphinxVerdict;
        std::optional<SpeechProblem> problem;
    } cases[] = {
        {"nothing anywhere", std::nullopt, {}, {}, SpeechProblem{K::NoModel}},
        {"an empty folder", std::map<std::string, std::string>{}, {}, {}, SpeechProblem{K::NoModel}},
        {"a damaged model", {{{"model.onnx", "not onnx"}, {"tokens.txt", "a 0\n"}}}, {}, {},
         SpeechProblem{K::ModelFailed, "model.onnx 不是有效的 ONNX 模型文件（可能已损坏或不完整）"}},
        {"tokens.txt missing", {{{"model.onnx", nemo}}}, {}, {}, SpeechProblem{K::ModelFailed, "模型缺少 tokens.txt"}},
        {"a damaged user model before a packaged one", {{{"tokens.txt", "a 0\n"}}}, pocketSphinx, {}, std::nullopt},
        {"PocketSphinx failed to load it", std::nullopt, pocketSphinx, "PocketSphinx 无法加载",
         SpeechProblem{K::ModelFailed, "PocketSphinx 无法加载"}},
        {"no ONNX engine for a neural model", {{{"model.onnx", nemo}, {"tokens.txt", "<blk> 0\n好 1\n"}}}, {}, {},
         SpeechProblem{K::ModelFailed,
                       "语音识别引擎未安装（找不到 " + (noEngine.path() / "libsherpa-onnx-c-api.so").string() + "）"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        if (c.user) {
            std::filesystem::create_directories(dir.path() / "user/zh-CN");
            for (const auto& [name, bytes] : *c.user)
                dir.write("user/zh-CN/" + name, bytes);
        }
        for (const auto& [name, bytes] : c.packaged)
            dir.write("res/zh-CN/" + name, bytes);
        fakes::ManualMainQueue queue;
        fakes::RecordingLog log;
        PocketSphinxVerdict sphinx;
        sphinx.why = c.sphinxVerdict;
        sherpa::NeuralEngine engine(noEngine.path(), log);
        sherpa::OnnxModelEngine onnx(engine);
        OfflineRecognizers recognizers({dir.path() / "user", dir.path() / "res"}, sphinx, onnx, queue);
        EXPECT_EQ(recognizers.forLocale("zh-CN")->whyUnavailable(), c.problem);
    }
}
