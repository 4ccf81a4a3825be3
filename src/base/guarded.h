#pragma once

#include <functional>
#include <string_view>

#include "base/log.h"

namespace qirelo {

// The one policy for an exception that would leave a task or a callback:
// a task posted to a queue or a pool, or a callback from GLib, GTK, WebKit
// or GStreamer (C code that cannot unwind). It is logged at warning level,
// naming `what` ran and the exception's message, and goes no further: the
// queue, the pool or the main loop carries on. Runs `body` under that
// policy; false when an exception left it. Any thread (Log::warn is).
bool runGuarded(Log& log, std::string_view what, const std::function<void()>& body) noexcept;

}  // namespace qirelo
