/*
 * Sends log lines to GLib's structured log, write() at message level and warn() at warning level.
 */
#include "platform/linux/glib_log.h"

#include <string>

#include <glib.h>

namespace qirelo {

void GlibLog::write(std::string_view line)
{
    // A length of -1 makes GLib read up to a NUL, which a string_view need not have.
    const std::string text(line);
    const GLogField fields[] = {
        {"GLIB_DOMAIN", "QireloAI", -1},
        {"MESSAGE", text.c_str(), -1},
        {"PRIORITY", "5", -1},
    };
    g_log_structured_array(G_LOG_LEVEL_MESSAGE, fields, G_N_ELEMENTS(fields));
}

void GlibLog::warn(std::string_view message)
{
    const std::string text(message);
    const GLogField fields[] = {
        {"GLIB_DOMAIN", "QireloAI", -1},
        {"MESSAGE", text.c_str(), -1},
        {"PRIORITY", "4", -1},
    };
    g_log_structured_array(G_LOG_LEVEL_WARNING, fields, G_N_ELEMENTS(fields));
}

}  // namespace qirelo
