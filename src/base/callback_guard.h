#pragma once

#include <exception>
#include <utility>

namespace qirelo {

// What happens to an exception that would leave a callback from GLib, GTK,
// WebKit or GStreamer (C code that cannot unwind): in a debug or sanitizer
// build the process aborts with the exception's message, so that a test
// sees it; in a release build (NDEBUG) it is logged at warning level and
// dropped. `where` names the callback.
void exceptionEscapedCallback(const char* where, const char* what) noexcept;

// Runs `body` for a platform callback; false if an exception left it.
template <typename Body>
bool guardCallback(const char* where, Body&& body) noexcept
{
    try {
        std::forward<Body>(body)();
        return true;
    } catch (const std::exception& error) {
        exceptionEscapedCallback(where, error.what());
    } catch (...) {
        exceptionEscapedCallback(where, "an exception that is no std::exception");
    }
    return false;
}

}  // namespace qirelo
