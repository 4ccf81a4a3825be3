// The window-state file reader: no crash, and what it reads it writes back
// the same.
#include <cstdint>
#include <string>

#include "app/window_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (const auto frame = qirelo::parseWindowState(text)) {
        if (qirelo::parseWindowState(qirelo::formatWindowState(*frame)) != frame)
            __builtin_trap();
    }
    return 0;
}
