#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qirelo {

// The running executable's own path.
std::optional<std::string> executablePath();

// <directory of the running executable>/../share/qireloai, when it exists.
std::optional<std::filesystem::path> resourceDirectoryOfExecutable();

// <directory of the running executable>/../lib/qireloai: the app's private
// libraries (the speech engine's).
std::optional<std::filesystem::path> privateLibraryDirectory();

// <directory of the running executable>/../lib/qireloai/web-extensions: the
// modules WebKit loads into the app's web processes.
std::optional<std::filesystem::path> webProcessModuleDirectory();

std::filesystem::path userDataDirectory();   // $XDG_DATA_HOME
std::filesystem::path userCacheDirectory();  // $XDG_CACHE_HOME
std::filesystem::path userStateDirectory();  // $XDG_STATE_HOME

}  // namespace qirelo
