#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "speech/models/onnx_metadata.h"
#include "speech/models/speech_model.h"
#include "speech/recognizer/utterance_detector.h"
#include "unit/onnx_bytes.h"
#include "unit/temp_dir.h"

using namespace qirelo;
using namespace qirelo::test;

namespace {

using Metadata = std::map<std::string, std::string>;

const Metadata kSenseVoice{{"vocab_size", "25055"}, {"lfr_window_size", "7"}, {"lfr_window_shift", "6"},
                           {"normalize_samples", "0"}, {"with_itn", "14"}, {"without_itn", "15"},
                           {"lang_zh", "3"}, {"neg_mean", "-8.3,-8.6"}, {"inv_stddev", "0.2,0.3"}};
const Metadata kParaformer{{"vocab_size", "8404"}, {"lfr_window_size", "7"}, {"lfr_window_shift", "6"},
                           {"neg_mean", "-8.3"}, {"inv_stddev", "0.2"}};
const Metadata kNemo{{"vocab_size", "5207"}, {"subsampling_factor", "8"}, {"normalize_type", "per_feature"}};
const Metadata kPlain{{"producer", "someone"}};

struct FolderCase {
    const char* name;
    std::vector<std::pair<std::string, std::optional<Metadata>>> files;  // .onnx files carry metadata
    std::optional<NeuralModelKind> kind;
    std::string model = {};
    std::string encoder = {};
    std::string decoder = {};
    std::string joiner = {};
    const char* problemContains = "";
};

ModelFolderContents contentsOf(const FolderCase& c)
{
    ModelFolderContents contents;
    for (const auto& [name, metadata] : c.files) {
        contents.files.insert(name);
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".onnx") == 0)
            contents.onnxMetadata[name] = metadata;
    }
    return contents;
}

}  // namespace

TEST(SpeechModelKinds, FolderContentsTellTheKind)
{
    using K = NeuralModelKind;
    const std::optional<Metadata> none;
    const std::vector<FolderCase> cases{
        {"SenseVoice as published, int8 preferred",
         {{"model.onnx", kSenseVoice}, {"model.int8.onnx", kSenseVoice}, {"tokens.txt", none}, {"README.md", none}},
         K::SenseVoice, "model.int8.onnx"},
        {"Paraformer, plain file only", {{"model.onnx", kParaformer}, {"tokens.txt", none}}, K::Paraformer,
         "model.onnx"},
        {"NeMo CTC", {{"model.int8.onnx", kNemo}, {"tokens.txt", none}}, K::NemoCtc, "model.int8.onnx"},
        {"streaming zipformer transducer",
         {{"encoder-epoch-99-avg-1.onnx", kPlain}, {"encoder-epoch-99-avg-1.int8.onnx", kPlain},
          {"decoder-epoch-99-avg-1.onnx", kPlain}, {"joiner-epoch-99-avg-1.int8.onnx", kPlain},
          {"joiner-epoch-99-avg-1.onnx", kPlain}, {"tokens.txt", none}},
         K::StreamingTransducer, "", "encoder-epoch-99-avg-1.int8.onnx", "decoder-epoch-99-avg-1.onnx",
         "joiner-epoch-99-avg-1.int8.onnx"},
        {"streaming paraformer",
         {{"encoder.int8.onnx", kPlain}, {"decoder.int8.onnx", kPlain}, {"tokens.txt", none}},
         K::StreamingParaformer, "", "encoder.int8.onnx", "decoder.int8.onnx"},
        {"no tokens", {{"model.onnx", kSenseVoice}}, std::nullopt, "", "", "", "", "tokens.txt"},
        {"no model at all", {{"tokens.txt", none}, {"README.md", none}}, std::nullopt, "", "", "", "", "没有语音模型"},
        {"an encoder alone", {{"encoder.onnx", kPlain}, {"tokens.txt", none}}, std::nullopt, "", "", "", "",
         "不支持"},
        {"a model of an unknown kind (whisper-like)", {{"model.onnx", kPlain}, {"tokens.txt", none}}, std::nullopt,
         "", "", "", "", "不支持"},
        {"SenseVoice missing keys the engine needs", {{"model.onnx", Metadata{{"lang_zh", "3"}}}, {"tokens.txt", none}},
         std::nullopt, "", "", "", "", "不支持"},
        {"a model file that is not ONNX", {{"model.onnx", none}, {"tokens.txt", none}}, std::nullopt, "", "", "", "",
         "model.onnx 不是有效的 ONNX"},
        {"a broken joiner", {{"encoder.onnx", kPlain}, {"decoder.onnx", kPlain}, {"joiner.onnx", none},
                             {"tokens.txt", none}},
         std::nullopt, "", "", "", "", "joiner.onnx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = classifyModelFolder(contentsOf(c));
        EXPECT_EQ(found.kind, c.kind);
        EXPECT_EQ(found.model, c.model);
        EXPECT_EQ(found.encoder, c.encoder);
        EXPECT_EQ(found.decoder, c.decoder);
        EXPECT_EQ(found.joiner, c.joiner);
        if (c.kind)
            EXPECT_EQ(found.tokens, "tokens.txt");
        else
            EXPECT_NE(found.problem.find(c.problemContains), std::string::npos) << found.problem;
    }
}

namespace {

std::optional<Metadata> read(const std::string& bytes)
{
    std::istringstream in(bytes);
    return readOnnxMetadata(in, bytes.size());
}

}  // namespace

TEST(OnnxMetadata, ReadsTheEntriesAndSkipsTheGraph)
{
    EXPECT_EQ(read(modelBytes()), (Metadata{{"vocab_size", "2"}, {"normalize_type", ""}}));
    EXPECT_EQ(read(varint(1 << 3) + varint(7)), Metadata{}) << "a model without metadata";
}

TEST(OnnxMetadata, RefusesWhatIsNoModel)
{
    const std::string model = modelBytes();
    const std::vector<std::pair<const char*, std::string>> cases{
        {"empty", ""},
        {"truncated in the graph", model.substr(0, 100)},
        {"truncated in the metadata", model.substr(0, model.size() - 3)},
        {"a length far past the end", delimited(7, "x").replace(1, 1, varint(1ull << 40))},
        {"a group, never used at the top", varint(7 << 3 | 3)},
        {"text", "<html>not a model</html>"},
        {"an unterminated varint", std::string(12, '\xff')},
        {"a metadata entry claiming a gigabyte", varint(14 << 3 | 2) + varint(1ull << 30) + "ab"},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(read(bytes), std::nullopt);
    }
}

TEST(OnnxMetadata, ReadsAFileFromDisk)
{
    test::TempDir dir;
    EXPECT_EQ(readOnnxMetadata(dir.write("model.onnx", modelBytes())),
              (Metadata{{"vocab_size", "2"}, {"normalize_type", ""}}));
    EXPECT_EQ(readOnnxMetadata(dir.path() / "missing.onnx"), std::nullopt);
}

TEST(SpeechModelCheck, TokensTheEngineWouldStopOn)
{
    test::TempDir dir;
    NeuralSpeechModel ctc{NeuralModelKind::NemoCtc, dir.path() / "tokens.txt"};
    NeuralSpeechModel senseVoice{NeuralModelKind::SenseVoice, dir.path() / "tokens.txt"};
    const std::vector<std::tuple<const char*, std::optional<std::string>, bool, bool>> cases{
        // tokens, fine for CTC, fine for SenseVoice
        {"blank and a token", "<blk> 0\n好 1\n", true, true},
        {"a space token and CRLF", "<blk> 0\r\n  1\r\n好 2\r\n", true, true},
        {"no blank", "<unk> 0\n好 1\n", false, true},
        {"no id", "<blk>\n", false, false},
        {"an id that is no number", "<blk> zero\n", false, false},
        {"empty", "", false, false},
        {"missing", std::nullopt, false, false},
    };
    for (const auto& [name, tokens, ctcFine, senseVoiceFine] : cases) {
        SCOPED_TRACE(name);
        std::filesystem::remove(dir.path() / "tokens.txt");
        if (tokens)
            dir.write("tokens.txt", *tokens);
        EXPECT_EQ(checkBeforeLoading(ctc).empty(), ctcFine) << checkBeforeLoading(ctc);
        EXPECT_EQ(checkBeforeLoading(senseVoice).empty(), senseVoiceFine) << checkBeforeLoading(senseVoice);
    }
}

namespace {

std::vector<std::int16_t> tone(double seconds, double amplitude)
{
    std::vector<std::int16_t> out(static_cast<std::size_t>(seconds * 16000));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::int16_t>(amplitude * 32767 * std::sin(2 * M_PI * 440 * i / 16000.0));
    return out;
}

// The events of a stream, with the time (in frames) of each start and end.
std::vector<std::pair<char, int>> events(const std::vector<std::vector<std::int16_t>>& parts)
{
    UtteranceDetector detector;
    std::vector<std::pair<char, int>> out;
    int frameIndex = 0;
    for (const auto& part : parts) {
        for (std::size_t at = 0; at < part.size(); at += UtteranceDetector::kFrameSamples, ++frameIndex) {
            const auto event = detector.frame(std::span<const std::int16_t>(part).subspan(
                at, std::min(UtteranceDetector::kFrameSamples, part.size() - at)));
            if (event == UtteranceDetector::Event::Start)
                out.emplace_back('S', frameIndex);
            if (event == UtteranceDetector::Event::End)
                out.emplace_back('E', frameIndex);
        }
    }
    return out;
}

}  // namespace

TEST(UtteranceDetectorTest, CutsSpeechAtPausesAndIgnoresNoise)
{
    using E = std::vector<std::pair<char, int>>;
    const auto silence = [](double s) { return tone(s, 0); };
    // 1 s quiet (50 frames), 1 s loud, 1 s quiet, 0.5 s loud, 1 s quiet.
    EXPECT_EQ(events({silence(1), tone(1, 0.3), silence(1), tone(0.5, 0.3), silence(1)}),
              (E{{'S', 52}, {'E', 124}, {'S', 152}, {'E', 199}}));
    // A pause shorter than half a second does not split an utterance.
    EXPECT_EQ(events({silence(1), tone(1, 0.3), silence(0.3), tone(1, 0.3), silence(1)}),
              (E{{'S', 52}, {'E', 189}}));
    // A blip of two frames is no utterance.
    EXPECT_EQ(events({silence(1), tone(0.04, 0.3), silence(1)}), E{});
    // Steady background noise well above the floor is learnt and not speech;
    // speech above it still is.
    EXPECT_EQ(events({tone(2, 0.05)}), E{});
    EXPECT_EQ(events({tone(2, 0.05), tone(1, 0.5), tone(1, 0.05)}).front(), (std::pair<char, int>{'S', 102}));
    // A sound that never pauses is cut every 15 seconds, then goes on.
    const auto cut = events({silence(0.1), tone(20, 0.3)});
    ASSERT_GE(cut.size(), 3u);
    EXPECT_EQ(cut[1].first, 'E');
    EXPECT_EQ(cut[1].second - cut[0].second, UtteranceDetector::kMaxUtteranceFrames - UtteranceDetector::kStartFrames);
    EXPECT_EQ(cut[2].first, 'S');
}
