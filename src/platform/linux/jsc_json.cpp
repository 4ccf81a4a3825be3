/*
 * Turns a JavaScriptCore value into JSON under a limit on depth and on estimated text size.
 * jsonFromJSCValue() starts one Converter at depth 0; convert() picks the case by type, and arrays
 * and objects call it again one level deeper. Each case charges its estimated bytes through
 * spend(), which shares one budget across the whole tree. Once over_ is set it stays set, the
 * recursion unwinds with nulls, and the caller gets tooLarge with a null value instead of a
 * partial tree.
 */
#include "platform/linux/jsc_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <jsc/jsc.h>

#include "platform/linux/gobject_ptr.h"

namespace qirelo {
namespace {

// Arrays longer than this are handed to the engine's JSON.stringify whole.
constexpr std::size_t kElementByElement = 4096;

// Frees the strings as well as the array that holds them.
struct StrvFree {
    void operator()(gchar** strv) const { g_strfreev(strv); }
};

// Whole numbers up to 2^53 in size become integers, so 3.0 gives 3 and -0.0 gives 0. 0.5 and 1e16
// stay doubles.
nlohmann::json number(double d)
{
    constexpr double kLimit = 9007199254740992.0;  // 2^53: every integer below is exact
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= kLimit)
        return static_cast<std::int64_t>(d);
    if (!std::isfinite(d))
        return nullptr;  // as JSON.stringify writes NaN and the infinities
    return d;
}

// Copies the bytes out instead of casting the pointer, so the data needs no particular alignment.
// Floats go through number() and so follow the same rules as plain numbers.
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
    Converter() = default;

    bool over() const { return over_; }

    // The order of the tests matters: functions, typed arrays and arrays are objects too, so they
    // must be caught before the plain object case. The charges stand for text with its comma, such
    // as 5 for null, 6 for false and 2 for a one-digit number; longer numbers are not charged
    // more.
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
    // used_ never passes kMaxJsonBytes, so the subtraction cannot wrap. Comparing with what is
    // left also avoids an overflow that adding a huge size first could cause.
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
        // Taken as bytes with a length, so a NUL inside the text does not cut it short. The 3
        // extra bytes are the two quotes and a comma; escapes are not counted.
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

    // Gives an object keyed by index, the shape JSON.stringify writes: a Uint8Array of 7, 8
    // becomes {"0":7,"1":8}. The count is checked against the remaining budget before any element
    // is made.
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
        const JSCTypedArrayType type = jsc_value_typed_array_get_type(value);
        // Room for the 20 digits of the largest 64-bit index; to_chars adds no NUL, so the end
        // pointer marks the length.
        char key[24];
        for (gsize i = 0; i < count && !over_; ++i) {
            const auto end = std::to_chars(key, key + sizeof key, i).ptr;
            nlohmann::json element;
            switch (type) {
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
        if (length > kElementByElement) {
            // Many elements, or many holes: the engine's own JSON.stringify
            // walks them without a call per index; holes come out null.
            GCharPtr text(jsc_value_to_json(value, 0));
            if (!text) {
                over_ = true;  // the engine could not write it either (too deep, too large)
                return nullptr;
            }
            const std::size_t size = std::strlen(text.get());
            if (!spend(size))
                return nullptr;
            auto parsed = nlohmann::json::parse(text.get(), text.get() + size, nullptr, false);
            // depthOf() counts the levels below this array's own depth: [[1]] has 2, so at depth 3
            // its number sits at 5. Text that parses but is no array, or nests too deep, ends the
            // conversion; only text that does not parse falls through to the loop.
            if (!parsed.is_discarded() && parsed.is_array() && depthOf(parsed) + depth <= kMaxJsonDepth)
                return parsed;
            if (!parsed.is_discarded()) {
                over_ = true;
                return nullptr;
            }
            // Text JSON cannot hold (a lone surrogate): element by element.
        }
        std::vector<nlohmann::json> elements(length);
        for (std::size_t index = 0; index < length; ++index) {
            GObjectPtr<JSCValue> element(jsc_value_object_get_property_at_index(value, static_cast<guint>(index)));
            elements[index] = convert(element.get(), depth + 1);
            if (over_)
                return nullptr;
        }
        return nlohmann::json(std::move(elements));
    }

    // A scalar counts 0 and an empty array or object 1.
    static int depthOf(const nlohmann::json& value)
    {
        int deepest = 0;
        if (value.is_array() || value.is_object()) {
            for (const auto& member : value)
                deepest = std::max(deepest, depthOf(member));
            return deepest + 1;
        }
        return 0;
    }

    // Undefined and function members are left out here, whereas in an array they become null to
    // keep the positions. Each name is charged 4 bytes more for quotes, colon and comma, so
    // {"a":1} costs 2 + 5 + 2 = 9.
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

    std::size_t used_ = 0;
    bool over_ = false;
};

}  // namespace

JsonConversion jsonFromJSCValue(JSCValue* value)
{
    if (!value || jsc_value_is_undefined(value))
        return {};  // null: not a dictionary
    Converter converter;
    JsonConversion result;
    result.value = converter.convert(value, 0);
    result.tooLarge = converter.over();
    // Drops whatever was built before the limit was hit.
    if (result.tooLarge)
        result.value = nullptr;
    return result;
}

}  // namespace qirelo
