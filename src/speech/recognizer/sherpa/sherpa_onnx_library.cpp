/*
 * Turns a folder into a table of callable functions, or into a message for the user saying why
 * that failed. The steps run from cheap to specific: the file must exist, load, report the exact
 * version and then export each required function. A table is handed out only after all of them
 * pass, so its users need no null checks except for the one optional function. Once loaded, the
 * library stays in the process, even when a later step rejects it.
 */
#include "speech/recognizer/sherpa/sherpa_onnx_library.h"

#include <dlfcn.h>

#include <system_error>

namespace qirelo::sherpa {

std::variant<std::shared_ptr<const SherpaOnnxLibrary>, std::string> SherpaOnnxLibrary::open(
    const std::filesystem::path& folder)
{
    const auto file = folder / kFileName;
    std::error_code ec;
    // The error_code overload does not throw: a folder that cannot be read ends in the same
    // message as a missing file.
    if (!std::filesystem::is_regular_file(file, ec))
        return std::string("没有找到 ") + file.string();
    // RTLD_LOCAL: its symbols (and the ONNX runtime's, found beside it
    // through its own $ORIGIN search path) stay out of the app's namespace.
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    // RTLD_NOW resolves the library's functions at load time, so an unresolved one is reported
    // here and does not end the process in the middle of a recognition.
    if (!handle) {
        const char* why = dlerror();
        return std::string("无法加载 ") + file.string() + "：" + (why ? why : "");
    }
    // The constructor is private, which rules out make_shared.
    std::shared_ptr<SherpaOnnxLibrary> library(new SherpaOnnxLibrary(handle));
    const auto getVersion = reinterpret_cast<GetVersionStrFn>(dlsym(handle, "SherpaOnnxGetVersionStr"));
    const char* version = getVersion ? getVersion() : nullptr;
    library->version = version ? version : "";
    if (library->version != kSherpaOnnxVersion)
        return file.string() + " 的版本是 " + (library->version.empty() ? "未知" : library->version) + "，应用需要 "
               + kSherpaOnnxVersion;

    std::string missing;
    // Takes the pointer type from the member it fills, so the signature always matches the member;
    // that the name matches too is not checked. Failures are gathered, not returned at once, so
    // the message lists every missing function.
    const auto bind = [&](auto& function, const char* name) {
        function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(handle, name));
        if (!function)
            missing += std::string(missing.empty() ? "" : "、") + name;
    };
    bind(library->createOnlineRecognizer, "SherpaOnnxCreateOnlineRecognizer");
    bind(library->destroyOnlineRecognizer, "SherpaOnnxDestroyOnlineRecognizer");
    bind(library->createOnlineStream, "SherpaOnnxCreateOnlineStream");
    bind(library->destroyOnlineStream, "SherpaOnnxDestroyOnlineStream");
    bind(library->onlineStreamAcceptWaveform, "SherpaOnnxOnlineStreamAcceptWaveform");
    bind(library->isOnlineStreamReady, "SherpaOnnxIsOnlineStreamReady");
    bind(library->decodeOnlineStream, "SherpaOnnxDecodeOnlineStream");
    bind(library->getOnlineStreamResult, "SherpaOnnxGetOnlineStreamResult");
    bind(library->destroyOnlineRecognizerResult, "SherpaOnnxDestroyOnlineRecognizerResult");
    bind(library->onlineStreamReset, "SherpaOnnxOnlineStreamReset");
    bind(library->onlineStreamInputFinished, "SherpaOnnxOnlineStreamInputFinished");
    bind(library->onlineStreamIsEndpoint, "SherpaOnnxOnlineStreamIsEndpoint");
    bind(library->createOfflineRecognizer, "SherpaOnnxCreateOfflineRecognizer");
    bind(library->destroyOfflineRecognizer, "SherpaOnnxDestroyOfflineRecognizer");
    bind(library->createOfflineStream, "SherpaOnnxCreateOfflineStream");
    bind(library->destroyOfflineStream, "SherpaOnnxDestroyOfflineStream");
    bind(library->acceptWaveformOffline, "SherpaOnnxAcceptWaveformOffline");
    bind(library->decodeOfflineStream, "SherpaOnnxDecodeOfflineStream");
    bind(library->getOfflineStreamResult, "SherpaOnnxGetOfflineStreamResult");
    bind(library->destroyOfflineRecognizerResult, "SherpaOnnxDestroyOfflineRecognizerResult");
    if (!missing.empty())
        return file.string() + " 缺少函数 " + missing;
    // Looked up outside bind so that its absence does not count as missing; callers must test it
    // for null.
    library->onlineStreamSetOption
        = reinterpret_cast<OnlineStreamSetOptionFn>(dlsym(handle, "SherpaOnnxOnlineStreamSetOption"));
    return std::shared_ptr<const SherpaOnnxLibrary>(std::move(library));
}

// Function pointers copied from the table therefore stay valid after the last shared_ptr is gone.
SherpaOnnxLibrary::~SherpaOnnxLibrary()
{
    // The ONNX runtime keeps thread pools and registrations that do not
    // survive being unloaded; the handle stays open for the process's life.
    (void)handle_;
}

}  // namespace qirelo::sherpa
