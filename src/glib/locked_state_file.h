#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/shared_state_file.h"

namespace qirelo {

// A state file shared between processes: an exclusive flock() on
// "<file>.lock" is held while the file is read and replaced, and the
// replacement is a new file renamed over the old one (g_file_set_contents),
// readable by the user alone. Neither file is opened through a symbolic
// link; the file is read only when it is a regular file of at most
// kMaxBytes (anything else is unreadable: left alone, and said why), and a
// lock that another process keeps is waited for kLockWait at most. Blocking
// for that long at worst: never on the main thread.
class LockedStateFile : public SharedStateFile {
public:
    static constexpr size_t kMaxBytes = 64u << 20;
    static constexpr std::chrono::milliseconds kLockWait{2000};

    explicit LockedStateFile(std::filesystem::path path) : path_(std::move(path)) {}

    // One caller at a time.
    std::optional<std::string> update(
        const std::function<std::optional<std::string>(const SharedFileContents&)>& change) override;

private:
    struct LockWait;
    std::optional<std::string> lockWithin(int fd, std::chrono::milliseconds limit);

    std::filesystem::path path_;
    std::shared_ptr<LockWait> lastWait_;  // a wait given up, until it ends
};

}  // namespace qirelo
