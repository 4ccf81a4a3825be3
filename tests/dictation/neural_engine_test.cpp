// The ONNX engine's library as the app finds it: there, missing, or of
// another version; and a model loaded once however many runs ask for it.
#include <gtest/gtest.h>

#include <glib.h>

#include "dictation/dictation_rig.h"
#include "fakes/fakes.h"
#include "integration/desktop_rig.h"
#include "glib/glib_main_queue.h"
#include "app/linux_speech.h"
#include "speech/recognizer/offline_speech.h"
#include "unit/temp_dir.h"

using namespace qirelo;
namespace fs = std::filesystem;

namespace {

struct Report {
    std::optional<RecognitionResult> result;
    std::optional<std::string> error;
};

// Runs one task over a second of silence and returns its last report.
Report runOnce(SpeechRecognizer& recognizer)
{
    auto request = recognizer.makeRequest();
    // Each report replaces the one before, so interim results are dropped and the caller sees just
    // the report that ended the wait, or the latest one if time ran out.
    std::optional<Report> last;
    bool done = false;
    auto task = recognizer.startTask(request, [&](auto result, auto error) {
        last = Report{result, error};
        done = (result && result->isFinal) || error;
    });
    request->append(AudioBuffer{std::vector<std::int16_t>(16000, 0)});
    request->endAudio();
    rig::waitUntil([&] { return done; }, std::chrono::seconds(20));
    // With no report before the timeout both fields are empty, which is why the tests print "no
    // report" when there is no error text.
    return last.value_or(Report{});
}

}  // namespace

class NeuralEngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal assertion here makes GoogleTest skip the test body, so no test runs against a
        // half-made model.
        ASSERT_EQ(dictation::makeTestModel(neural.path() / "zh-CN"), 0);
        // The folder has to exist first, because copy_file does not create parent directories.
        fs::create_directories(sphinx.path() / "zh-CN");
        fs::copy_file(QIRELO_DICTATION_FIXTURES "/zh-CN/dictionary.dict", sphinx.path() / "zh-CN/dictionary.dict");
        fs::copy_file(QIRELO_DICTATION_FIXTURES "/zh-CN/grammar.jsgf", sphinx.path() / "zh-CN/grammar.jsgf");
        // Linked rather than copied. The link can be created even if its target is absent, so a
        // machine without that model fails later, when PocketSphinx is used.
        fs::create_directory_symlink("/usr/share/pocketsphinx/model/en-us/en-us", sphinx.path() / "zh-CN/acoustic-model");
    }

    test::TempDir neural, sphinx, empty;
    fakes::RecordingLog log;
    // Declared after the log it is built with, so it is destroyed before it.
    GlibMainQueue queue{log};
};

TEST_F(NeuralEngineTest, TheBuiltLibraryRunsTheTestModel)
{
    OfflineSpeech speech({neural.path()}, speechEngineDirectory(), queue, log);
    auto recognizer = speech.recognizers().forLocale("zh-CN");
    ASSERT_EQ(recognizer->whyUnavailable(), std::nullopt);
    const auto report = runOnce(*recognizer);
    ASSERT_TRUE(report.result) << report.error.value_or("no report");
    EXPECT_TRUE(report.result->isFinal);
    EXPECT_EQ(report.result->text, "") << "silence";
    EXPECT_TRUE(log.warnings.empty());
}

TEST_F(NeuralEngineTest, AMissingOrOtherLibraryIsNoEngineAndPocketSphinxStillWorks)
{
    const struct {
        const char* name;
        fs::path folder;
    } cases[] = {
        {"missing", empty.path()},
        {"another version", QIRELO_OTHER_SHERPA_DIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases share the fixture's log; without this the second case would also count the
        // first one's warning.
        log.warnings.clear();
        OfflineSpeech speech({neural.path()}, c.folder, queue, log);
        auto recognizer = speech.recognizers().forLocale("zh-CN");
        // The main thread only looks for the file; the library is opened on
        // a thread of its own once a model for it is seen.
        EXPECT_TRUE(rig::waitUntil([&] { return recognizer->whyUnavailable().has_value(); }, std::chrono::seconds(10)));
        // Two runs, so that the count of one warning below shows that a repeated failure is
        // reported to each task but logged once.
        for (int run = 0; run < 2; ++run) {
            const auto report = runOnce(*recognizer);
            EXPECT_FALSE(report.result);
            EXPECT_TRUE(report.error);
        }
        const auto why = recognizer->whyUnavailable();
        ASSERT_TRUE(why);
        EXPECT_EQ(why->kind, SpeechProblem::Kind::ModelFailed);
        // Finding the text at position 0 is a prefix test; what follows the bracket may differ
        // between the cases.
        EXPECT_EQ(why->cause.rfind("语音识别引擎未安装（", 0), 0u) << why->cause;
        ASSERT_EQ(log.warnings.size(), 1u) << "once, however many runs";
        EXPECT_NE(log.warnings[0].find("语音识别引擎未安装"), std::string::npos) << log.warnings[0];

        // The same engine folder is passed on purpose: this model has to work although that folder
        // holds no usable library.
        OfflineSpeech withPocketSphinx({sphinx.path()}, c.folder, queue, log);
        auto pocketSphinx = withPocketSphinx.recognizers().forLocale("zh-CN");
        EXPECT_EQ(pocketSphinx->whyUnavailable(), std::nullopt);
        const auto report = runOnce(*pocketSphinx);
        ASSERT_TRUE(report.result) << report.error.value_or("no report");
        EXPECT_TRUE(report.result->isFinal);
    }
}
