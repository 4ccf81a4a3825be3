#pragma once

#include <string_view>

namespace qirelo {

// The system log, the one the app is given at start and passes to every
// part that writes to it. Lines arrive fully formatted ("[QireloAI] ...");
// the implementation adds nothing to them. Every call is safe from any
// thread.
class Log {
public:
    virtual ~Log() = default;
    // One of the page's log lines.
    virtual void write(std::string_view line) = 0;
    // A problem of the app's own (not one of the page's log lines), at
    // warning level.
    virtual void warn(std::string_view message) = 0;
    // Detail for whoever debugs the app.
    virtual void debug(std::string_view message) = 0;
};

}  // namespace qirelo
