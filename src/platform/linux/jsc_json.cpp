#include "platform/linux/jsc_json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <jsc/jsc.h>

#include "platform/linux/gobject_ptr.h"

namespace qirelo {
namespace {

struct StrvFree {
    void operator()(gchar** strv) const { g_strfreev(strv); }
};

nlohmann::json number(double d)
{
    constexpr double kLimit = 9007199254740992.0;  // 2^53: every integer below is exact
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= kLimit)
        return static_cast<std::int64_t>(d);
    if (!std::isfinite(d))
        return nullptr;  // as JSON.stringify writes NaN and the infinities
    return d;
}

template <typename T>
nlohmann::json typedElement(const void* data, std::size_t i)
{
    T v;
    std::memcpy(&v, static_cast<const char*>(data) + i * sizeof(T), sizeof(T));
    if constexpr (std::is_floating_point_v<T>)
        return number(static_cast<double>(v));
    else
        return v;
}

class Converter {
public:
    explicit Converter(JSCContext* context)
    {
        // Strings leave the engine as UTF-8, which has no lone surrogates.
        // An array's elements are found by the engine's own loop, which
        // skips holes without making a name for every index.
        if (context) {
            wellFormed_.reset(jsc_context_evaluate(
                context, "(s) => typeof s.toWellFormed === 'function' ? s.toWellFormed() : s", -1));
            presentIndices_.reset(jsc_context_evaluate(
                context, "(a) => { const at = []; Array.prototype.forEach.call(a, (_, i) => { at.push(i); });"
                         " return Uint32Array.from(at); }", -1));
        }
    }

    bool over() const { return over_; }

    nlohmann::json convert(JSCValue* value, int depth)
    {
        if (over_)
            return nullptr;
        if (depth > kMaxJsonDepth) {
            over_ = true;
            return nullptr;
        }
        if (!value || jsc_value_is_undefined(value) || jsc_value_is_null(value)) {
            spend(5);
            return nullptr;
        }
        if (jsc_value_is_string(value))
            return string(value);
        if (jsc_value_is_function(value)) {
            spend(5);
            return nullptr;
        }
        if (jsc_value_is_boolean(value)) {
            spend(6);
            return static_cast<bool>(jsc_value_to_boolean(value));
        }
        if (jsc_value_is_number(value)) {
            spend(2);
            return number(jsc_value_to_double(value));
        }
        if (jsc_value_is_typed_array(value))
            return typedArray(value);
        if (jsc_value_is_array(value))
            return array(value, depth);
        if (jsc_value_is_object(value))
            return object(value, depth);
        spend(5);
        return nullptr;
    }

private:
    bool spend(std::size_t bytes)
    {
        if (bytes > kMaxJsonBytes - used_)
            over_ = true;
        else
            used_ += bytes;
        return !over_;
    }

    nlohmann::json string(JSCValue* value)
    {
        GObjectPtr<JSCValue> fixed;
        if (wellFormed_) {
            fixed.reset(jsc_value_function_call(wellFormed_.get(), JSC_TYPE_VALUE, value, G_TYPE_NONE));
            if (fixed && jsc_value_is_string(fixed.get()))
                value = fixed.get();
        }
        GBytes* raw = jsc_value_to_string_as_bytes(value);
        if (!raw) {
            spend(5);
            return nullptr;
        }
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(raw, &size));
        nlohmann::json text;
        if (spend(size + 3))
            text = std::string(data ? data : "", size);
        g_bytes_unref(raw);
        return text;
    }

    nlohmann::json typedArray(JSCValue* value)
    {
        gsize count = 0;
        const void* data = jsc_value_typed_array_get_data(value, &count);
        // Each element is at least "k":v, in the text.
        if (!spend(2) || count > (kMaxJsonBytes - used_) / 6) {
            over_ = true;
            return nullptr;
        }
        auto out = nlohmann::json::object();
        auto& members = out.get_ref<nlohmann::json::object_t&>();
        char key[24];
        for (gsize i = 0; i < count && !over_; ++i) {
            const auto end = std::to_chars(key, key + sizeof key, i).ptr;
            nlohmann::json element;
            switch (jsc_value_typed_array_get_type(value)) {
            case JSC_TYPED_ARRAY_INT8: element = typedElement<std::int8_t>(data, i); break;
            case JSC_TYPED_ARRAY_INT16: element = typedElement<std::int16_t>(data, i); break;
            case JSC_TYPED_ARRAY_INT32: element = typedElement<std::int32_t>(data, i); break;
            case JSC_TYPED_ARRAY_INT64: element = typedElement<std::int64_t>(data, i); break;
            case JSC_TYPED_ARRAY_UINT8:
            case JSC_TYPED_ARRAY_UINT8_CLAMPED: element = typedElement<std::uint8_t>(data, i); break;
            case JSC_TYPED_ARRAY_UINT16: element = typedElement<std::uint16_t>(data, i); break;
            case JSC_TYPED_ARRAY_UINT32: element = typedElement<std::uint32_t>(data, i); break;
            case JSC_TYPED_ARRAY_UINT64: element = typedElement<std::uint64_t>(data, i); break;
            case JSC_TYPED_ARRAY_FLOAT32: element = typedElement<float>(data, i); break;
            case JSC_TYPED_ARRAY_FLOAT64: element = typedElement<double>(data, i); break;
            default: break;
            }
            spend(static_cast<std::size_t>(end - key) + 4);
            members.emplace_hint(members.end(), std::string(key, end), std::move(element));
        }
        return out;
    }

    nlohmann::json array(JSCValue* value, int depth)
    {
        GObjectPtr<JSCValue> lengthValue(jsc_value_object_get_property(value, "length"));
        const double claimed = lengthValue ? jsc_value_to_double(lengthValue.get()) : 0;
        // Even empty, every element is a comma in the text: a length that
        // cannot fit is given up before anything is made for it.
        if (!(claimed >= 0) || claimed > static_cast<double>(kMaxJsonBytes) || !spend(2)
            || !spend(static_cast<std::size_t>(claimed))) {
            over_ = true;
            return nullptr;
        }
        const auto length = static_cast<std::size_t>(claimed);
        // Only the elements that are there: a hole is null, without asking
        // the engine for it.
        std::vector<std::size_t> present;
        GObjectPtr<JSCValue> indices;
        if (presentIndices_)
            indices.reset(jsc_value_function_call(presentIndices_.get(), JSC_TYPE_VALUE, value, G_TYPE_NONE));
        if (indices && jsc_value_is_typed_array(indices.get())) {
            gsize count = 0;
            const auto* at = static_cast<const std::uint32_t*>(jsc_value_typed_array_get_data(indices.get(), &count));
            for (gsize i = 0; i < count; ++i) {
                if (at[i] < length)
                    present.push_back(at[i]);
            }
        } else {
            for (std::size_t i = 0; i < length; ++i)
                present.push_back(i);
        }
        if (!spend((length - present.size()) * 4))
            return nullptr;
        std::vector<nlohmann::json> elements(length);
        for (std::size_t index : present) {
            GObjectPtr<JSCValue> element(jsc_value_object_get_property_at_index(value, static_cast<guint>(index)));
            elements[index] = convert(element.get(), depth + 1);
            if (over_)
                return nullptr;
        }
        return nlohmann::json(std::move(elements));
    }

    nlohmann::json object(JSCValue* value, int depth)
    {
        spend(2);
        auto out = nlohmann::json::object();
        std::unique_ptr<gchar*, StrvFree> names(jsc_value_object_enumerate_properties(value));
        for (gchar** name = names.get(); name && *name && !over_; ++name) {
            GObjectPtr<JSCValue> member(jsc_value_object_get_property(value, *name));
            if (!member || jsc_value_is_undefined(member.get())
                || (jsc_value_is_object(member.get()) && jsc_value_is_function(member.get())))
                continue;
            if (!spend(std::strlen(*name) + 4))
                break;
            out[*name] = convert(member.get(), depth + 1);
        }
        if (over_)
            return nullptr;
        return out;
    }

    GObjectPtr<JSCValue> wellFormed_;
    GObjectPtr<JSCValue> presentIndices_;
    std::size_t used_ = 0;
    bool over_ = false;
};

}  // namespace

JsonConversion jsonFromJSCValue(JSCValue* value)
{
    if (!value || jsc_value_is_undefined(value))
        return {};  // null: not a dictionary
    Converter converter(jsc_value_get_context(value));
    JsonConversion result;
    result.value = converter.convert(value, 0);
    result.tooLarge = converter.over();
    if (result.tooLarge)
        result.value = nullptr;
    return result;
}

}  // namespace qirelo
