/*
 * Names the files of a model download and sweeps up those left behind. The constructor and
 * removeStaleDownloads both build on prefixFor, so the sweep matches the names the constructor
 * makes, whatever the model; change them together.
 */
#include "speech/models/download_files.h"

#include <string>
#include <system_error>
#include <vector>

namespace qirelo {
namespace fs = std::filesystem;

namespace {

std::string prefixFor(const fs::path& modelFolder)
{
    std::string prefix = ".";  // appended: GCC 12's -Wrestrict misreads "." + name
    prefix += modelFolder.filename().string();
    prefix += ".download-";
    return prefix;
}

bool endsWith(const std::string& text, std::string_view end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

DownloadFiles::DownloadFiles(const fs::path& modelFolder, std::string_view modelName)
{
    std::string name = prefixFor(modelFolder);
    name += modelName;
    name += ".tar.bz2";
    const fs::path base = modelFolder.parent_path() / name;
    archive_ = base;
    partial_ = base.string() + ".part";
    record_ = base.string() + ".info";
}

void removeStaleDownloads(const fs::path& modelFolder, fs::file_time_type now, std::chrono::hours lifetime)
{
    const std::string prefix = prefixFor(modelFolder);
    std::error_code ec;
    // Collected first and removed after the loop, so the directory does not change while it is
    // being iterated.
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(modelFolder.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(prefix, 0) != 0)
            continue;
        std::error_code statError;
        if (!it->is_regular_file(statError))
            continue;
        const bool partial = endsWith(name, ".part") || endsWith(name, ".info");
        const auto written = it->last_write_time(statError);
        // A file whose time cannot be read is kept.
        if (statError)
            continue;
        // With the default 336 hours, a .part written 400 hours ago goes and one written 10 hours
        // ago stays.
        if (!partial || now - written > lifetime)
            stale.push_back(it->path());
    }
    for (const auto& file : stale)
        fs::remove(file, ec);
}

}  // namespace qirelo
