#pragma once

#include <cstddef>

#include <nlohmann/json.hpp>

#include "webhost/page_json.h"

typedef struct _JSCValue JSCValue;

namespace qirelo {

// The limits are those of page_json.h.
struct JsonConversion {
    nlohmann::json value;
    bool tooLarge = false;  // over a limit of page_json.h: value is not usable
};

// A JavaScript value as JSON, as JSON.stringify would write it: booleans stay
// booleans, whole numbers become integers, other numbers doubles; members
// whose value is undefined are left out, functions become null, holes in an
// array null, typed arrays objects keyed by index. Strings keep every
// character, NUL included; a lone surrogate, which UTF-8 cannot hold, becomes
// U+FFFD. The work is in proportion to what the value really
// holds: a long array goes through the engine's own JSON.stringify and a
// typed array's elements are read directly, neither with a call per element,
// and a value that cannot fit the limits is given up as soon as that is known.
JsonConversion jsonFromJSCValue(JSCValue* value);

}  // namespace qirelo
