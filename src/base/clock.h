#pragma once

#include <chrono>
#include <cstdint>

namespace qirelo {

// The wall clock as the rest of the app stores times: milliseconds since
// 1970 UTC. Any thread.
inline std::int64_t wallClockMilliseconds()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The same in whole seconds, rounded down.
inline std::int64_t wallClockSeconds()
{
    return wallClockMilliseconds() / 1000;
}

}  // namespace qirelo
