/*
 * Reads and writes one whole file through GLib; a failure shows only as none or false.
 */
#include "glib/glib_state_file.h"

#include <glib.h>
#include <glib/gstdio.h>

#include "glib/gobject_ptr.h"

namespace qirelo {

std::optional<std::string> GlibStateFile::read()
{
    gchar* raw = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(path_.c_str(), &raw, &length, nullptr))
        return std::nullopt;
    GCharPtr contents(raw);
    // The explicit length keeps null bytes; an empty file gives an empty string, not none.
    return std::string(contents.get(), length);
}

bool GlibStateFile::write(const std::string& contents)
{
    // Directories that already exist count as success.
    if (g_mkdir_with_parents(path_.parent_path().c_str(), 0700) != 0)
        return false;
    return g_file_set_contents(path_.c_str(), contents.data(), static_cast<gssize>(contents.size()), nullptr);
}

}  // namespace qirelo
