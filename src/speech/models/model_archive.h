#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

namespace qirelo {

// Limits on what unpacking a model archive may cost. Published models are
// a few hundred megabytes to about two gigabytes unpacked.
struct ArchiveLimits {
    std::uint64_t maxTotalBytes = 8ull << 30;
    std::uint64_t maxEntries = 100000;
};

// Unpacks a model archive (.tar.bz2, .tar.gz, .tar.xz, .tar or .zip, told by
// its contents) into `into`, an empty folder. Nothing is written outside
// `into`: an entry whose path is absolute or has a ".." in it, a symbolic
// link that does not point down into the folder, a hard link to what is not
// already unpacked, a device, pipe or socket, and more data than the
// limits allow refuse the whole archive. Progress goes to `progress` as the
// fraction of the archive file read so far. A stop requested through `stop`
// ends the unpacking within a block (kUnpackCancelled). Empty on success,
// else what was wrong, for the user; `into` may then hold part of the
// archive.
std::string unpackModelArchive(const std::filesystem::path& archive, const std::filesystem::path& into,
                               const ArchiveLimits& limits = {},
                               const std::function<void(double)>& progress = {}, std::stop_token stop = {});

inline constexpr const char* kUnpackCancelled = "已取消安装";

// The endings of the archive names the above can unpack.
inline constexpr std::array<std::string_view, 6> kModelArchiveSuffixes = {".tar.bz2", ".tar.gz", ".tgz",
                                                                          ".tar.xz",  ".tar",    ".zip"};

// Whether a file's name ends with one of them.
bool looksLikeModelArchive(const std::filesystem::path& file);

}  // namespace qirelo
