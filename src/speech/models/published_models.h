#pragma once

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
// table), by the name of their archive without its suffix.
struct PublishedModel {
    const char* name;
    const char* what;  // for the user
};
inline constexpr PublishedModel kPublishedModels[] = {
    {"sherpa-onnx-sense-voice-zh-en-ja-ko-yue-2024-07-17", "SenseVoice，普通话效果最好"},
    {"sherpa-onnx-paraformer-zh-2024-03-09", "Paraformer"},
    {"sherpa-onnx-paraformer-zh-small-2024-03-09", "Paraformer，小"},
    {"sherpa-onnx-nemo-ctc-zh-citrinet-512", "NeMo CTC"},
    {"sherpa-onnx-streaming-zipformer-zh-14M-2023-02-23", "Zipformer，流式，最小"},
    {"sherpa-onnx-streaming-zipformer-bilingual-zh-en-2023-02-20", "Zipformer，流式，中英"},
    {"sherpa-onnx-streaming-paraformer-bilingual-zh-en", "Paraformer，流式，中英"},
};

}  // namespace qirelo
