#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "speech/recognizer/sherpa/sherpa_onnx_api.h"

namespace qirelo::sherpa {

// The sherpa-onnx C library (and the ONNX runtime beside it), opened with
// dlopen from the app's private library folder. Only the version the
// declarations in sherpa_onnx_api.h were written for is accepted: another
// one would read the configuration structures wrongly.
class SherpaOnnxLibrary {
public:
    static constexpr const char* kFileName = "libsherpa-onnx-c-api.so";

    // The library in `folder`, or why not (missing, not loadable, another
    // version, a function missing).
    static std::variant<std::shared_ptr<const SherpaOnnxLibrary>, std::string> open(
        const std::filesystem::path& folder);

    ~SherpaOnnxLibrary();
    SherpaOnnxLibrary(const SherpaOnnxLibrary&) = delete;
    SherpaOnnxLibrary& operator=(const SherpaOnnxLibrary&) = delete;

    std::string version;

    CreateOnlineRecognizerFn createOnlineRecognizer = nullptr;
    DestroyOnlineRecognizerFn destroyOnlineRecognizer = nullptr;
    CreateOnlineStreamFn createOnlineStream = nullptr;
    DestroyOnlineStreamFn destroyOnlineStream = nullptr;
    OnlineStreamAcceptWaveformFn onlineStreamAcceptWaveform = nullptr;
    IsOnlineStreamReadyFn isOnlineStreamReady = nullptr;
    DecodeOnlineStreamFn decodeOnlineStream = nullptr;
    GetOnlineStreamResultFn getOnlineStreamResult = nullptr;
    DestroyOnlineRecognizerResultFn destroyOnlineRecognizerResult = nullptr;
    OnlineStreamResetFn onlineStreamReset = nullptr;
    OnlineStreamInputFinishedFn onlineStreamInputFinished = nullptr;
    OnlineStreamIsEndpointFn onlineStreamIsEndpoint = nullptr;
    // Optional: null when the library has no stream options.
    OnlineStreamSetOptionFn onlineStreamSetOption = nullptr;

    CreateOfflineRecognizerFn createOfflineRecognizer = nullptr;
    DestroyOfflineRecognizerFn destroyOfflineRecognizer = nullptr;
    CreateOfflineStreamFn createOfflineStream = nullptr;
    DestroyOfflineStreamFn destroyOfflineStream = nullptr;
    AcceptWaveformOfflineFn acceptWaveformOffline = nullptr;
    DecodeOfflineStreamFn decodeOfflineStream = nullptr;
    GetOfflineStreamResultFn getOfflineStreamResult = nullptr;
    DestroyOfflineRecognizerResultFn destroyOfflineRecognizerResult = nullptr;

private:
    explicit SherpaOnnxLibrary(void* handle) : handle_(handle) {}
    void* handle_;
};

}  // namespace qirelo::sherpa
