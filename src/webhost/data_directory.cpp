/*
 * Builds the website data path and picks the folder to show the user, with a fallback when the
 * first is not found.
 */
#include "webhost/data_directory.h"

#include <system_error>

namespace qirelo {
namespace fs = std::filesystem;

fs::path websiteDataDirectory(const fs::path& userDataDirectory, const std::string& appId)
{
    return userDataDirectory / appId / "webkit";
}

fs::path dataDirectoryToShow(const fs::path& userDataDirectory, const std::string& appId)
{
    const fs::path data = websiteDataDirectory(userDataDirectory, appId);
    std::error_code ec;
    // A check that fails with an error also leads to the fallback.
    if (fs::exists(data, ec))
        return data;
    const fs::path fallback = userDataDirectory / "Brindlecove";
    fs::create_directories(fallback, ec);
    return fallback;
}

}  // namespace qirelo
