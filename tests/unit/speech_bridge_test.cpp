#include <gtest/gtest.h>

#include "fakes/fakes.h"
#include "speech/speech_bridge.h"
#include "speech/speech_model.h"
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

TEST_F(SpeechPermissionTest, DecisionTable)
{
    using S = SpeechAuthorization;
    using M = MicrophoneAuthorization;
    struct Case {
        S speech;
        M microphone;
        bool grant;
        bool ok;
        const char* message;
        int microphoneRequests;
        int microphoneReads;
    };
    const Case cases[] = {
        {S::Authorized, M::Authorized, false, true, "", 0, 1},
        {S::Authorized, M::NotDetermined, true, true, "", 1, 1},
        {S::Authorized, M::NotDetermined, false, false, SpeechBridge::kMicrophoneNotAuthorized, 1, 1},
        {S::Authorized, M::Restricted, true, false, SpeechBridge::kMicrophoneNotAuthorized, 0, 1},
        {S::Authorized, M::Denied, true, false, SpeechBridge::kMicrophoneNotAuthorized, 0, 1},
        {S::NotDetermined, M::Authorized, true, false, SpeechBridge::kSpeechNotAuthorized, 0, 0},
        {S::Denied, M::Authorized, true, false, SpeechBridge::kSpeechNotAuthorized, 0, 0},
        {S::Restricted, M::Authorized, true, false, SpeechBridge::kSpeechNotAuthorized, 0, 0},
    };
    for (const auto& c : cases) {
        fake.permissions = {};
        fake.permissions.speech = c.speech;
        fake.permissions.microphone = c.microphone;
        fake.permissions.grantMicrophone = c.grant;
        const auto outcome = ask();
        const auto label = std::to_string(static_cast<int>(c.speech)) + "/" + std::to_string(static_cast<int>(c.microphone));
        EXPECT_TRUE(outcome.called) << label;
        EXPECT_EQ(outcome.ok, c.ok) << label;
        EXPECT_EQ(outcome.message, c.message) << label;
        EXPECT_EQ(fake.permissions.speechRequests, 1) << label;
        EXPECT_EQ(fake.permissions.microphoneRequests, c.microphoneRequests) << label;
        EXPECT_EQ(fake.permissions.microphoneStatusReads, c.microphoneReads) << label;
    }
}

TEST_F(SpeechPermissionTest, MessagesAreExact)
{
    EXPECT_STREQ(SpeechBridge::kSpeechNotAuthorized,
                 "语音识别未授权：系统设置 → 隐私与安全性 → 语音识别 → 勾选「Corvanne」");
    EXPECT_STREQ(SpeechBridge::kMicrophoneNotAuthorized,
                 "麦克风未授权：系统设置 → 隐私与安全性 → 麦克风 → 勾选「Corvanne」");
}

TEST(SpeechAvailability, FollowsTheRecogniserOfZhCn)
{
    fakes::ManualMainQueue queue;
    fakes::FakeSpeech fake{queue};
    EXPECT_EQ(fake.recognizers.asked, std::vector<std::string>{"zh-CN"});
    EXPECT_TRUE(fake.bridge.available());
    fake.recognizers.recognizer->available = false;  // asked afresh each time
    EXPECT_FALSE(fake.bridge.available());

    fakes::FakeRecognizers none;
    none.recognizer = nullptr;
    fakes::FakeAudioEngine otherAudio;
    SpeechBridge without(none, fake.permissions, otherAudio, queue);
    EXPECT_FALSE(without.available());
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
