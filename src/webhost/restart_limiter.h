#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

namespace qirelo {

// Allows at most `limit` restarts within any `window` of time.
class RestartLimiter {
public:
    using Clock = std::chrono::steady_clock;

    RestartLimiter(std::size_t limit, Clock::duration window)
        : limit_(limit), window_(window) {}

    // Records a restart at `now` and answers whether it is allowed.
    bool allow(Clock::time_point now)
    {
        while (!recent_.empty() && now - recent_.front() >= window_)
            recent_.pop_front();
        if (recent_.size() >= limit_)
            return false;
        recent_.push_back(now);
        return true;
    }

private:
    std::size_t limit_;
    Clock::duration window_;
    std::deque<Clock::time_point> recent_;
};

}  // namespace qirelo
