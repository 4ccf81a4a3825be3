/*
 * Dumps unindented, with non-ASCII left unescaped; the default error handler would throw on bad
 * UTF-8.
 */
#include "base/json_text.h"

namespace qirelo {

std::string jsonText(const nlohmann::json& value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qirelo
