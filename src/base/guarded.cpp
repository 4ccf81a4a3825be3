#include "base/guarded.h"

#include <exception>
#include <string>

namespace qirelo {

namespace {

void logEscaped(Log& log, std::string_view what, const char* message) noexcept
{
    try {
        log.warn(std::string(what) + " 抛出异常，已忽略：" + message);
    } catch (...) {
        // Out of memory while logging: nothing more can be said.
    }
}

}  // namespace

bool runGuarded(Log& log, std::string_view what, const std::function<void()>& body) noexcept
{
    try {
        body();
        return true;
    } catch (const std::exception& error) {
        logEscaped(log, what, error.what());
    } catch (...) {
        logEscaped(log, what, "非标准异常");
    }
    return false;
}

}  // namespace qirelo
