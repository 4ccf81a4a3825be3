#pragma once

#include <filesystem>

#include "notifications/pending_notifications.h"

namespace qirelo {

// A state file shared between processes: an exclusive flock() on
// "<file>.lock" is held while the file is read and replaced, and the
// replacement is a new file renamed over the old one (g_file_set_contents),
// readable by the user alone. Blocking.
class LockedStateFile : public SharedStateFile {
public:
    explicit LockedStateFile(std::filesystem::path path) : path_(std::move(path)) {}

    std::optional<std::string> update(
        const std::function<std::optional<std::string>(const SharedFileContents&)>& change) override;

private:
    std::filesystem::path path_;
};

}  // namespace qirelo
