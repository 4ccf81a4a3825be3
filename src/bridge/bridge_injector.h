#pragma once

#include <functional>
#include <memory>

#include "base/log.h"
#include "bridge/page_calls.h"

namespace qirelo {

// Puts window.VXN_NATIVE into the page that has just finished loading and
// logs the outcome, with whether speech recognition is available as
// `speechAvailable` says. Main thread only.
class BridgeInjector {
public:
    BridgeInjector(Log& log, std::function<bool()> speechAvailable)
        : log_(log), speechAvailable_(std::move(speechAvailable)) {}

    void inject(const std::shared_ptr<PageCalls>& page);

private:
    Log& log_;
    std::function<bool()> speechAvailable_;
};

}  // namespace qirelo
