#include "platform/linux/jsc_json.h"

#include <cmath>
#include <cstdint>

#include <jsc/jsc.h>

#include "platform/linux/gobject_ptr.h"

namespace qirelo {
namespace {

nlohmann::json number(double d)
{
    constexpr double kLimit = 9007199254740992.0;  // 2^53: every integer below is exact
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= kLimit)
        return static_cast<std::int64_t>(d);
    return d;
}

nlohmann::json convert(JSCValue* value, int depth)
{
    if (!value || jsc_value_is_undefined(value) || jsc_value_is_null(value) || depth > kMaxJsonDepth)
        return nullptr;
    if (jsc_value_is_boolean(value))
        return static_cast<bool>(jsc_value_to_boolean(value));
    if (jsc_value_is_number(value))
        return number(jsc_value_to_double(value));
    if (jsc_value_is_string(value)) {
        GCharPtr text(jsc_value_to_string(value));
        return text ? nlohmann::json(std::string(text.get())) : nlohmann::json(nullptr);
    }
    if (jsc_value_is_function(value))
        return nullptr;
    if (jsc_value_is_array(value)) {
        GObjectPtr<JSCValue> lengthValue(jsc_value_object_get_property(value, "length"));
        const double length = lengthValue ? jsc_value_to_double(lengthValue.get()) : 0;
        auto array = nlohmann::json::array();
        for (guint i = 0; i < length; ++i) {
            GObjectPtr<JSCValue> element(jsc_value_object_get_property_at_index(value, i));
            array.push_back(convert(element.get(), depth + 1));
        }
        return array;
    }
    if (jsc_value_is_object(value)) {
        auto object = nlohmann::json::object();
        gchar** names = jsc_value_object_enumerate_properties(value);
        for (gchar** name = names; name && *name; ++name) {
            GObjectPtr<JSCValue> member(jsc_value_object_get_property(value, *name));
            if (!member || jsc_value_is_undefined(member.get()))
                continue;
            object[*name] = convert(member.get(), depth + 1);
        }
        g_strfreev(names);
        return object;
    }
    return nullptr;
}

}  // namespace

nlohmann::json jsonFromJSCValue(JSCValue* value)
{
    if (!value || jsc_value_is_undefined(value))
        return nlohmann::json();  // null: not a dictionary
    return convert(value, 0);
}

}  // namespace qirelo
