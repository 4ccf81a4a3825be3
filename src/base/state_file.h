#pragma once

#include <optional>
#include <string>

namespace qirelo {

// One small file of the application's state, replaced whole on every write.
class StateFile {
public:
    virtual ~StateFile() = default;
    virtual std::optional<std::string> read() = 0;
    // Writes atomically: a reader sees the old contents or the new, never a mix.
    virtual bool write(const std::string& contents) = 0;
};

}  // namespace qirelo
