/*
 * Turns a posted JSON body into a request by moving its fields out, with defaults for the missing
 * ones.
 */
#include "bridge/bridge_request.h"

namespace qirelo {

std::optional<BridgeRequest> parseBridgeRequest(nlohmann::json body)
{
    if (!body.is_object())
        return std::nullopt;
    BridgeRequest request{0, "", nlohmann::json::object()};
    // An id of any JSON type is taken, an explicit null included.
    if (auto it = body.find("id"); it != body.end())
        request.id = std::move(*it);
    if (auto it = body.find("cmd"); it != body.end() && it->is_string())
        request.cmd = std::move(it->get_ref<std::string&>());
    if (auto it = body.find("payload"); it != body.end() && it->is_object())
        request.payload = std::move(*it);
    return request;
}

}  // namespace qirelo
