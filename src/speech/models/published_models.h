#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace qirelo {

// Where the models the ONNX engine reads are published: the sherpa-onnx
// project's release of its speech recognition models, one .tar.bz2 archive
// a model, installed as downloaded.
inline constexpr const char* kSpeechModelDownloadPage =
    "https://github.com/k2-fsa/sherpa-onnx/releases/tag/asr-models";

// Where that release's archives are fetched from: <address>/<name>.tar.bz2.
inline constexpr const char* kSpeechModelReleaseAddress =
    "https://github.com/k2-fsa/sherpa-onnx/releases/download/asr-models";
inline constexpr const char* kPublishedArchiveSuffix = ".tar.bz2";

// The published Mandarin models the app is known to read (the README's
// table), by the name of their archive without its suffix, in order of
// their Mandarin accuracy as their makers describe them, best first.
struct PublishedModel {
    const char* name;
    const char* kind;
    bool streaming;
    const char* languages;
    const char* memory;  // while dictating, about
};
inline constexpr PublishedModel kPublishedModels[] = {
    {"sherpa-onnx-sense-voice-zh-en-ja-ko-yue-2024-07-17", "SenseVoice", false, "普通话、英语、日语、韩语、粤语",
     "0.5 GB"},
    {"sherpa-onnx-paraformer-zh-2024-03-09", "Paraformer", false, "普通话", "0.5 GB"},
    {"sherpa-onnx-streaming-paraformer-bilingual-zh-en", "Paraformer", true, "普通话、英语", "0.5 GB"},
    {"sherpa-onnx-streaming-zipformer-bilingual-zh-en-2023-02-20", "Zipformer", true, "普通话、英语", "0.4 GB"},
    {"sherpa-onnx-paraformer-zh-small-2024-03-09", "Paraformer", false, "普通话", "0.2 GB"},
    {"sherpa-onnx-nemo-ctc-zh-citrinet-512", "NeMo CTC", false, "普通话", "0.3 GB"},
    {"sherpa-onnx-streaming-zipformer-zh-14M-2023-02-23", "Zipformer", true, "普通话", "0.1 GB"},
};

// The largest download the list recommends.
inline constexpr std::uint64_t kRecommendedDownloadLimit = 500ull * 1000 * 1000;

// The model the list marks 推荐: the first (the most accurate for
// Mandarin) whose archive, as the server announced it, is at most
// kRecommendedDownloadLimit. None while no size is known. `sizes` are in
// the list's order.
inline std::optional<std::size_t> recommendedModel(std::span<const std::optional<std::uint64_t>> sizes)
{
    for (std::size_t i = 0; i < sizes.size(); ++i)
        if (sizes[i] && *sizes[i] > 0 && *sizes[i] <= kRecommendedDownloadLimit)
            return i;
    return std::nullopt;
}

}  // namespace qirelo
