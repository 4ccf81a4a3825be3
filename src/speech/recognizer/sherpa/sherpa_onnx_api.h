/*
 * Mirrors by hand the C structures and function signatures through which a speech library is
 * configured and called, in a streaming and a non-streaming family. A caller fills a recogniser
 * configuration and passes its address to a create function; the handle that comes back makes
 * streams, which take samples and yield results. The configurations hold their parts by value, so
 * a field added, dropped or reordered moves everything behind it, and the compiler cannot notice.
 */
#pragma once

// The part of the sherpa-onnx C API this app calls, declared for the one
// library version it is built and tested against (kSherpaOnnxVersion). The
// library ships without a header; the configuration structures are read by
// the library field by field, so their layout must be exactly that
// version's. Configuration structures are zero-initialised before use: the
// library takes a null string or a zero number as "the default".
//
// Nothing here is linked: the functions are looked up with dlsym, through
// the function-pointer types below (see SherpaOnnxLibrary).

#include <cstdint>

namespace qirelo::sherpa {

// SherpaOnnxLibrary::open compares this as a whole string with what the loaded library answers, so
// even 1.13.3 is turned away. Change it only together with a check of the structures below against
// the new version.
inline constexpr const char* kSherpaOnnxVersion = "1.13.2";

extern "C" {

// First member of both recogniser configurations, so its 8 bytes set the offset of all that
// follows there.
struct FeatureConfig {
    std::int32_t sample_rate;
    std::int32_t feature_dim;
};

// Last member of both recogniser configurations, held by value: the library reads it even when
// unused, so it must be zeroed with the rest.
struct HomophoneReplacerConfig {
    const char* dict_dir;
    const char* lexicon;
    const char* rule_fsts;
};

// ---- streaming recognition ----

struct OnlineTransducerModelConfig {
    const char* encoder;
    const char* decoder;
    const char* joiner;
};

struct OnlineParaformerModelConfig {
    const char* encoder;
    const char* decoder;
};

// Shared by the model kinds that need a single file. Their slots differ only in name and position,
// so a path put in the wrong one still compiles.
struct OnlineSingleModelConfig {
    const char* model;
};

struct OnlineModelConfig {
    OnlineTransducerModelConfig transducer;
    OnlineParaformerModelConfig paraformer;
    OnlineSingleModelConfig zipformer2_ctc;
    const char* tokens;
    std::int32_t num_threads;
    // Stands between num_threads and debug here, but after both in OfflineModelConfig. With 8-byte
    // pointers num_threads is at offset 56 and 4 bytes of padding follow, which puts this at 64.
    const char* provider;
    std::int32_t debug;
    const char* model_type;
    const char* modeling_unit;
    const char* bpe_vocab;
    const char* tokens_buf;
    // The length of tokens_buf; set both or neither.
    std::int32_t tokens_buf_size;
    OnlineSingleModelConfig nemo_ctc;
    OnlineSingleModelConfig t_one_ctc;
};

struct OnlineCtcFstDecoderConfig {
    const char* graph;
    std::int32_t max_active;
};

struct OnlineRecognizerConfig {
    FeatureConfig feat_config;
    OnlineModelConfig model_config;
    const char* decoding_method;
    std::int32_t max_active_paths;
    // A C flag: while it is zero the three rules below are not applied and no endpoint is ever
    // reported, so the text would not be split into utterances.
    std::int32_t enable_endpoint;
    float rule1_min_trailing_silence;
    float rule2_min_trailing_silence;
    float rule3_min_utterance_length;
    const char* hotwords_file;
    float hotwords_score;
    OnlineCtcFstDecoderConfig ctc_fst_decoder_config;
    const char* rule_fsts;
    const char* rule_fars;
    float blank_penalty;
    const char* hotwords_buf;
    std::int32_t hotwords_buf_size;
    HomophoneReplacerConfig hr;
};

// Only the leading member is read; the library allocates and frees it.
struct OnlineRecognizerResult {
    // Belongs to the result: copy it before the result is handed to its destroy function.
    const char* text;
};

// Never defined, so these can only be held by pointer, and the compiler rejects a streaming handle
// where a non-streaming one is expected. A stream is fed samples, decoded while it reports itself
// ready, then asked for its result; after an endpoint it is reset and goes on with the next
// utterance.
struct OnlineRecognizer;
struct OnlineStream;

// ---- non-streaming recognition ----

struct OfflineTransducerModelConfig {
    const char* encoder;
    const char* decoder;
    const char* joiner;
};

struct OfflineSingleModelConfig {
    const char* model;
};

// With 8-byte pointers, four of them and three 32-bit numbers make 44 bytes, padded to 48 so that
// the next member is aligned.
struct OfflineWhisperModelConfig {
    const char* encoder;
    const char* decoder;
    const char* language;
    const char* task;
    std::int32_t tail_paddings;
    std::int32_t enable_token_timestamps;
    std::int32_t enable_segment_timestamps;
};

struct OfflineCanaryModelConfig {
    const char* encoder;
    const char* decoder;
    const char* src_lang;
    const char* tgt_lang;
    std::int32_t use_pnc;
};

struct OfflineEncoderDecoderModelConfig {
    const char* encoder;
    const char* decoder;
};

// Five pointers of one type: swapping two of them here compiles, but hands the library the wrong
// file for each.
struct OfflineMoonshineModelConfig {
    const char* preprocessor;
    const char* encoder;
    const char* uncached_decoder;
    const char* cached_decoder;
    const char* merged_decoder;
};

struct OfflineLanguageModelConfig {
    const char* model;
    float scale;
};

struct OfflineSenseVoiceModelConfig {
    const char* model;
    const char* language;
    std::int32_t use_itn;
};

// The order matters for padding too: the four 4-byte members from max_new_tokens to seed fill
// offsets 48 to 63, so language follows without a gap at 64, while itn at 72 leaves 4 unused bytes
// before hotwords at 80.
struct OfflineFunAsrNanoModelConfig {
    const char* encoder_adaptor;
    const char* llm;
    const char* embedding;
    const char* tokenizer;
    const char* system_prompt;
    const char* user_prompt;
    std::int32_t max_new_tokens;
    float temperature;
    float top_p;
    std::int32_t seed;
    const char* language;
    std::int32_t itn;
    const char* hotwords;
};

struct OfflineQwen3AsrModelConfig {
    const char* conv_frontend;
    const char* encoder;
    const char* decoder;
    const char* tokenizer;
    std::int32_t max_total_len;
    std::int32_t max_new_tokens;
    float temperature;
    float top_p;
    std::int32_t seed;
    const char* hotwords;
};

struct OfflineCohereTranscribeModelConfig {
    const char* encoder;
    const char* decoder;
    const char* language;
    std::int32_t use_punct;
    std::int32_t use_itn;
};

// Has a slot for each model kind; those not in use stay zeroed, which tells the library to pass
// over them.
struct OfflineModelConfig {
    OfflineTransducerModelConfig transducer;
    OfflineSingleModelConfig paraformer;
    OfflineSingleModelConfig nemo_ctc;
    OfflineWhisperModelConfig whisper;
    OfflineSingleModelConfig tdnn;
    const char* tokens;
    std::int32_t num_threads;
    std::int32_t debug;
    const char* provider;
    const char* model_type;
    const char* modeling_unit;
    const char* bpe_vocab;
    // A bare path, unlike the other single-file kinds, so it is assigned directly and not through
    // a model member.
    const char* telespeech_ctc;
    OfflineSenseVoiceModelConfig sense_voice;
    OfflineMoonshineModelConfig moonshine;
    OfflineEncoderDecoderModelConfig fire_red_asr;
    OfflineSingleModelConfig dolphin;
    OfflineSingleModelConfig zipformer_ctc;
    OfflineCanaryModelConfig canary;
    OfflineSingleModelConfig wenet_ctc;
    OfflineSingleModelConfig omnilingual;
    OfflineSingleModelConfig medasr;
    OfflineFunAsrNanoModelConfig funasr_nano;
    OfflineSingleModelConfig fire_red_asr_ctc;
    OfflineQwen3AsrModelConfig qwen3_asr;
    OfflineCohereTranscribeModelConfig cohere_transcribe;
};

// Not the streaming configuration with fields left out: lm_config comes before decoding_method,
// and there are no endpoint rules, so the caller has to find the utterances itself.
struct OfflineRecognizerConfig {
    FeatureConfig feat_config;
    OfflineModelConfig model_config;
    OfflineLanguageModelConfig lm_config;
    const char* decoding_method;
    std::int32_t max_active_paths;
    const char* hotwords_file;
    float hotwords_score;
    const char* rule_fsts;
    const char* rule_fars;
    float blank_penalty;
    HomophoneReplacerConfig hr;
};

// Declares only the start of what the library allocates; do not create one, copy it by value or
// rely on its sizeof.
struct OfflineRecognizerResult {
    const char* text;
};

// A non-streaming stream holds one piece of audio: it is given the samples, decoded once and read,
// so each new decode takes a new stream.
struct OfflineRecognizer;
struct OfflineStream;

using GetVersionStrFn = const char* (*)();

using CreateOnlineRecognizerFn = const OnlineRecognizer* (*)(const OnlineRecognizerConfig*);
using DestroyOnlineRecognizerFn = void (*)(const OnlineRecognizer*);
using CreateOnlineStreamFn = const OnlineStream* (*)(const OnlineRecognizer*);
using DestroyOnlineStreamFn = void (*)(const OnlineStream*);
using OnlineStreamAcceptWaveformFn = void (*)(const OnlineStream*, std::int32_t sampleRate, const float* samples,
                                              std::int32_t n);
using IsOnlineStreamReadyFn = std::int32_t (*)(const OnlineRecognizer*, const OnlineStream*);
using DecodeOnlineStreamFn = void (*)(const OnlineRecognizer*, const OnlineStream*);
using GetOnlineStreamResultFn = const OnlineRecognizerResult* (*)(const OnlineRecognizer*, const OnlineStream*);
using DestroyOnlineRecognizerResultFn = void (*)(const OnlineRecognizerResult*);
using OnlineStreamResetFn = void (*)(const OnlineRecognizer*, const OnlineStream*);
using OnlineStreamInputFinishedFn = void (*)(const OnlineStream*);
using OnlineStreamIsEndpointFn = std::int32_t (*)(const OnlineRecognizer*, const OnlineStream*);
using OnlineStreamSetOptionFn = void (*)(const OnlineStream*, const char* key, const char* value);

using CreateOfflineRecognizerFn = const OfflineRecognizer* (*)(const OfflineRecognizerConfig*);
using DestroyOfflineRecognizerFn = void (*)(const OfflineRecognizer*);
using CreateOfflineStreamFn = const OfflineStream* (*)(const OfflineRecognizer*);
using DestroyOfflineStreamFn = void (*)(const OfflineStream*);
using AcceptWaveformOfflineFn = void (*)(const OfflineStream*, std::int32_t sampleRate, const float* samples,
                                         std::int32_t n);
using DecodeOfflineStreamFn = void (*)(const OfflineRecognizer*, const OfflineStream*);
using GetOfflineStreamResultFn = const OfflineRecognizerResult* (*)(const OfflineStream*);
using DestroyOfflineRecognizerResultFn = void (*)(const OfflineRecognizerResult*);

}  // extern "C"

}  // namespace qirelo::sherpa
