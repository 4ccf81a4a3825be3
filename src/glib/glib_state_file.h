#pragma once

#include <filesystem>

#include "base/state_file.h"

namespace qirelo {

// A state file written with g_file_set_contents: a temporary file in the same
// folder, renamed over the old one.
class GlibStateFile : public StateFile {
public:
    explicit GlibStateFile(std::filesystem::path path) : path_(std::move(path)) {}

    std::optional<std::string> read() override;
    bool write(const std::string& contents) override;

private:
    std::filesystem::path path_;
};

}  // namespace qirelo
