#include "base/callback_guard.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "glib/glib_log.h"

namespace qirelo {

void exceptionEscapedCallback(const char* where, const char* what) noexcept
{
#ifdef NDEBUG
    try {
        GlibLog().warn(std::string("回调 ") + where + " 抛出异常，已忽略：" + what);
    } catch (...) {
        // Out of memory while logging: nothing more can be said.
    }
#else
    std::fprintf(stderr, "exception escaped the callback %s: %s\n", where, what);
    std::abort();
#endif
}

}  // namespace qirelo
