#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qirelo {

// One request from the page, as posted to the "vxn" handler.
struct BridgeRequest {
    nlohmann::json id;       // handed back unchanged; 0 when the page sent none
    std::string cmd;         // "" when absent or not a string
    nlohmann::json payload;  // always an object; {} when absent or not an object
};

// None when the body is not an object: such a message gets no reply.
// The body is taken apart, not copied, so large payloads cross once.
std::optional<BridgeRequest> parseBridgeRequest(nlohmann::json body);

}  // namespace qirelo
