// Any message body the page could post, as JSON text it wrote or as a
// string, through the limits and the whole dispatcher with fake desktop
// services behind it: no crash, and exactly one reply for every body that is
// an object (none for anything else).
#include <cstdint>
#include <string>

#include "app/app_page_bridge.h"
#include "bridge/command_dispatcher.h"
#include "fakes/fakes.h"
#include "webhost/page_json.h"

using namespace qirelo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto parsed = parsePageJson(text);
    nlohmann::json body = parsed.malformed ? nlohmann::json(text) : std::move(parsed.value);  // else a string
    const bool answerable = parsed.tooLarge || body.is_object();

    fakes::ManualMainQueue queue;
    fakes::FakeRecognizers recognizers;
    fakes::FakeSpeechPermissions permissions;
    fakes::FakeAudioEngine audio;
    SpeechBridge speech(recognizers, permissions, audio, queue);
    fakes::FakeNotificationCenter notifications;
    fakes::RecordingWorkspace workspace;
    fakes::FakePictures pictures;
    auto page = std::make_shared<fakes::FakeWebEngine>(WebEngineConfig{});
    fakes::RecordingLog log;
    AppPageBridge dispatcher({queue, log, speech, notifications, workspace, pictures.parts()}, page);

    if (parsed.tooLarge)
        dispatcher.refuseOversized("vxn", parsed.id);
    else
        dispatcher.receive("vxn", std::move(body));
    for (int round = 0; round < 4; ++round) {
        pictures.workers.runAll();
        queue.runAll();
        queue.runDelayed();
    }
    const size_t replies = page->scripts.size();
    if (replies != (answerable ? 1u : 0u))
        __builtin_trap();
    for (const auto& script : page->scripts) {
        const std::string prefix = "window.__VXN_NATIVE_RESOLVE && window.__VXN_NATIVE_RESOLVE(";
        if (script.rfind(prefix, 0) != 0 || script.substr(script.size() - 2) != ");")
            __builtin_trap();
        auto reply = nlohmann::json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 2), nullptr, false);
        if (reply.is_discarded() || !reply["ok"].is_boolean() || !reply["message"].is_string())
            __builtin_trap();
    }
    return 0;
}
