#pragma once

#include <string_view>

namespace qirelo {

// The system log. Lines arrive fully formatted ("[QireloAI] ..."); the
// implementation adds nothing to them.
class Log {
public:
    virtual ~Log() = default;
    virtual void write(std::string_view line) = 0;
    // A problem of the app's own (not one of the page's log lines), at
    // warning level. Safe from any thread.
    virtual void warn(std::string_view message) = 0;
};

}  // namespace qirelo
