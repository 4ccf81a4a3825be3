/*
 * Writes each line as one structured GLib record; the three methods differ only in the level and
 * its matching PRIORITY text.
 */
#include "glib/glib_log.h"

#include <string>

#include <glib.h>

namespace qirelo {
namespace {

void logStructured(GLogLevelFlags level, const char* priority, std::string_view line)
{
    // A string_view need not end in a null, which GLib looks for when a field's length is -1.
    const std::string text(line);
    const GLogField fields[] = {
        {"GLIB_DOMAIN", "QireloAI", -1},
        {"MESSAGE", text.c_str(), -1},
        {"PRIORITY", priority, -1},
    };
    g_log_structured_array(level, fields, G_N_ELEMENTS(fields));
}

}  // namespace

void GlibLog::write(std::string_view line)
{
    logStructured(G_LOG_LEVEL_MESSAGE, "5", line);
}

void GlibLog::warn(std::string_view message)
{
    logStructured(G_LOG_LEVEL_WARNING, "4", message);
}

void GlibLog::debug(std::string_view message)
{
    logStructured(G_LOG_LEVEL_DEBUG, "7", message);
}

}  // namespace qirelo
