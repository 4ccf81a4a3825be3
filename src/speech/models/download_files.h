#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

namespace qirelo {

// Where a model's download lives, beside the locale's model folder (on the
// same file system as the model and the installer's temporary folder):
//   .zh-CN.download-<model>.tar.bz2.part   the archive as far as it came
//   .zh-CN.download-<model>.tar.bz2.info   the response it continues (PartialRecord)
//   .zh-CN.download-<model>.tar.bz2        the whole archive, while it is installed
// A plain value; its calls touch no file.
class DownloadFiles {
public:
    DownloadFiles(const std::filesystem::path& modelFolder, std::string_view modelName);

    const std::filesystem::path& partial() const { return partial_; }
    const std::filesystem::path& record() const { return record_; }
    const std::filesystem::path& archive() const { return archive_; }

private:
    std::filesystem::path partial_;
    std::filesystem::path record_;
    std::filesystem::path archive_;
};

// How long a partial download nobody came back for is kept.
inline constexpr std::chrono::hours kPartialDownloadLifetime{24 * 14};

// Removes the download files beside `modelFolder` last written more than
// `lifetime` before `now`, and whole archives of any age (an install that
// never ended left them). Blocks on the file system: off the main thread.
void removeStaleDownloads(const std::filesystem::path& modelFolder, std::filesystem::file_time_type now,
                          std::chrono::hours lifetime = kPartialDownloadLifetime);

}  // namespace qirelo
