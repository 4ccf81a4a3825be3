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

// All on any thread, but for the one that says otherwise.
std::filesystem::path userDataDirectory();   // $XDG_DATA_HOME
std::filesystem::path userCacheDirectory();  // $XDG_CACHE_HOME, read from the environment at each call
std::filesystem::path userStateDirectory();  // $XDG_STATE_HOME

// WebKit lets its sandboxed web processes write to the folder GLib names as
// the user's cache folder, all of it (every other program's cache included).
// GLib reads that folder once, at its first use: this creates `folder` (for
// the user only) and names it to GLib for the rest of the process, then puts
// the environment back, so that userCacheDirectory() and every program the
// app starts still see the user's own. Returns false, changing nothing, when
// it is too late (GLib had named a folder before) or the folder cannot be
// made.
//
// On the main thread, first thing in main: the environment is changed for a
// moment, which no other thread may read meanwhile.
bool keepWebProcessesInCacheFolder(const std::filesystem::path& folder);

}  // namespace qirelo
