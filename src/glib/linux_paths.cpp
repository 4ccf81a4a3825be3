/*
 * Works out the app's folders. Those installed beside the program come from the path of the
 * running executable and are missing when that path cannot be read; the user's own come from GLib
 * or the environment. The cache folder is the special case, because GLib's remembered answer may
 * differ from the environment on purpose.
 */
#include "glib/linux_paths.h"

#include <system_error>

#include <glib.h>

#include "glib/gobject_ptr.h"

namespace qirelo {
namespace fs = std::filesystem;

std::optional<std::string> executablePath()
{
    GCharPtr exe(g_file_read_link("/proc/self/exe", nullptr));
    if (!exe)
        return std::nullopt;
    return std::string(exe.get());
}

std::optional<fs::path> resourceDirectoryOfExecutable()
{
    const auto exe = executablePath();
    if (!exe)
        return std::nullopt;
    // A program in /opt/q/bin gives /opt/q/share/qireloai. The path is tidied as text only,
    // without looking at the disk.
    const fs::path resources = (fs::path(*exe).parent_path() / ".." / "share" / "qireloai").lexically_normal();
    std::error_code ec;
    if (!fs::is_directory(resources, ec))
        return std::nullopt;
    return resources;
}

std::optional<fs::path> privateLibraryDirectory()
{
    const auto exe = executablePath();
    if (!exe)
        return std::nullopt;
    return (fs::path(*exe).parent_path() / ".." / "lib" / "qireloai").lexically_normal();
}

std::optional<fs::path> webProcessModuleDirectory()
{
    const auto libraries = privateLibraryDirectory();
    if (!libraries)
        return std::nullopt;
    return *libraries / "web-extensions";
}

fs::path userDataDirectory()
{
    return g_get_user_data_dir();
}

fs::path userCacheDirectory()
{
    // GLib's own rule, read afresh: its answer may be the web processes'
    // folder (keepWebProcessesInCacheFolder).
    const char* fromEnvironment = g_getenv("XDG_CACHE_HOME");
    if (fromEnvironment && *fromEnvironment)
        return fromEnvironment;
    return fs::path(g_get_home_dir()) / ".cache";
}

bool keepWebProcessesInCacheFolder(const fs::path& folder)
{
    if (g_mkdir_with_parents(folder.c_str(), 0700) != 0)
        return false;
    const char* before = g_getenv("XDG_CACHE_HOME");
    // Copied, because g_setenv may invalidate the pointer that g_getenv returned.
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    g_setenv("XDG_CACHE_HOME", folder.c_str(), TRUE);
    // The first use fixes GLib's answer, so this must come before the environment is put back.
    const fs::path named = g_get_user_cache_dir();
    if (saved)
        g_setenv("XDG_CACHE_HOME", saved->c_str(), TRUE);
    else
        g_unsetenv("XDG_CACHE_HOME");
    return named == folder;
}

fs::path userStateDirectory()
{
    return g_get_user_state_dir();
}

}  // namespace qirelo
