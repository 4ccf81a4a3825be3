#pragma once

#include <memory>

#include "base/log.h"
#include "webhost/web_engine.h"
#include "speech/page/speech_bridge.h"

namespace qirelo {

// Puts window.VXN_NATIVE into the page that has just finished loading and
// logs the outcome. Main thread only.
class BridgeInjector {
public:
    BridgeInjector(Log& log, SpeechBridge& speech) : log_(log), speech_(speech) {}

    void inject(const std::shared_ptr<PageCalls>& page);

private:
    Log& log_;
    SpeechBridge& speech_;
};

}  // namespace qirelo
