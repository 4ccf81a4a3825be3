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
    return g_get_user_cache_dir();
}

fs::path userStateDirectory()
{
    return g_get_user_state_dir();
}

}  // namespace qirelo
