#pragma once

// What the in-process benchmarks share: a silent log, spinning the main
// loop, evaluating a script and waiting for its value, medians.

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <glib.h>

#include "platform/log.h"
#include "platform/web_engine.h"

namespace qirelo::bench {

class NullLog : public Log {
public:
    void write(std::string_view) override {}
};

inline bool spinUntil(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(120))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        g_main_context_iteration(nullptr, TRUE);
    }
    return true;
}

inline std::optional<std::string> evaluate(WebEngine& engine, const std::string& script)
{
    // Shared with the completion, which may come after a time-out.
    auto result = std::make_shared<std::optional<ScriptResult>>();
    engine.evaluateJavaScript(script, [result](ScriptResult r) { *result = std::move(r); });
    spinUntil([&] { return result->has_value(); });
    return *result ? (*result)->value : std::nullopt;
}

inline double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace qirelo::bench
