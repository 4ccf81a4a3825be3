#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge/page_calls.h"

namespace qirelo {

// The script message handler the page posts to, and the global function
// through which the page's own documents post JSON text they wrote.
inline constexpr const char* kBridgeHandlerName = "vxn";
inline constexpr const char* kBridgeJsonPostFunction = "__VXN_POST_JSON";

// The bridge of one page as the web host drives it: all the web host knows
// of window.VXN_NATIVE and the services behind it. Main thread only.
class PageBridge {
public:
    virtual ~PageBridge() = default;
    // A document has finished loading: it gets window.VXN_NATIVE.
    virtual void pageLoaded() = 0;
    // The page posted `body` to the handler `handlerName`.
    virtual void receive(const std::string& handlerName, nlohmann::json body) = 0;
    // The page posted a message too large to take in; `id` is its id.
    virtual void refuseOversized(const std::string& handlerName, const nlohmann::json& id) = 0;
    // The page is about to be replaced: what waits to reach it goes now.
    virtual void flush() = 0;
};

// Makes the bridge of the page `page` (the web host's view, which outlives
// it).
using PageBridgeFactory = std::function<std::unique_ptr<PageBridge>(std::weak_ptr<PageCalls> page)>;

}  // namespace qirelo
