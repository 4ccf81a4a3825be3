#pragma once

#include <filesystem>
#include <string>

namespace qirelo {

// Where the web engine keeps the application's website data.
std::filesystem::path websiteDataDirectory(const std::filesystem::path& userDataDirectory,
                                           const std::string& appId);

// The folder "打开数据目录" shows: the website data directory when the engine
// has made it, otherwise the "Brindlecove" folder in the user's data
// directory, created on the way (a failure to create it is not reported).
std::filesystem::path dataDirectoryToShow(const std::filesystem::path& userDataDirectory,
                                          const std::string& appId);

}  // namespace qirelo
