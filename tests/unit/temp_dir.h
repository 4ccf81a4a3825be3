/*
 * Gives a test its own directory for as long as the object lives.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace qirelo::test {

// A fresh directory under the system temp folder, removed with its contents.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp writes the chosen name over the X's, so it needs a writable string.
        std::string pattern = (std::filesystem::temp_directory_path() / "qirelo-test-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempDir()
    {
        // With an error code remove_all reports failure instead of throwing, which would end the
        // program here.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // A copy would delete the directory while the other still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

    std::filesystem::path write(const std::filesystem::path& relative, const std::string& contents) const
    {
        const auto file = path_ / relative;
        std::filesystem::create_directories(file.parent_path());
        // The temporary stream closes with this statement, so the file can be read on return.
        std::ofstream(file, std::ios::binary) << contents;
        return file;
    }

private:
    std::filesystem::path path_;
};

}  // namespace qirelo::test
