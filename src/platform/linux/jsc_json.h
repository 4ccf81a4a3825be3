#pragma once

#include <nlohmann/json.hpp>

typedef struct _JSCValue JSCValue;

namespace qirelo {

// A JavaScript value as JSON: booleans stay booleans, whole numbers become
// integers, other numbers doubles; members whose value is undefined are left
// out, as JSON.stringify does; functions and values nested deeper than
// kMaxJsonDepth become null.
inline constexpr int kMaxJsonDepth = 64;
nlohmann::json jsonFromJSCValue(JSCValue* value);

}  // namespace qirelo
