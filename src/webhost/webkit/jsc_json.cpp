#include "webhost/webkit/jsc_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include <jsc/jsc.h>

#include "glib/gobject_ptr.h"

namespace qirelo {
namespace {

// Arrays longer than this are handed to the engine's JSON.stringify whole.
constexpr std::size_t kElementByElement = 4096;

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

// How many bytes of a word have their top bit set in `marks` (nothing but
// top bits set): a sum across the bytes, without a population count that
// the baseline instruction set lacks.
std::size_t bytesMarked(std::uint64_t marks)
{
    return static_cast<std::size_t>(((marks >> 7) * 0x0101010101010101ULL) >> 56);
}

// How many UTF-16 units the UTF-8 text stands for.
std::size_t utf16Units(std::string_view utf8)
{
    // A payload of many megabytes passes through here: eight bytes at a
    // time. Each byte but a continuation byte (10xxxxxx) starts a character;
    // a lead byte of four (11110xxx) starts one of two units.
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    std::size_t units = 0;
    std::size_t i = 0;
    for (; i + 8 <= utf8.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, utf8.data() + i, 8);
        const std::uint64_t continuation = w & ~(w << 1) & kHigh;
        const std::uint64_t fourByteLead = w & (w << 1) & (w << 2) & (w << 3) & kHigh;
        units += 8 - bytesMarked(continuation) + bytesMarked(fourByteLead);
    }
    for (; i < utf8.size(); ++i) {
        const auto byte = static_cast<unsigned char>(utf8[i]);
        units += static_cast<std::size_t>((byte & 0xC0) != 0x80) + static_cast<std::size_t>(byte >= 0xF0);
    }
    return units;
}

void appendUtf8(std::string& out, std::uint32_t code)
{
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

std::optional<std::uint32_t> hex4(std::string_view text, std::size_t at)
{
    if (at + 4 > text.size())
        return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data() + at, text.data() + at + 4, value, 16);
    if (error != std::errc() || end != text.data() + at + 4)
        return std::nullopt;
    return value;
}

// The string that JSON.stringify wrote as `quoted`, with each lone surrogate
// (which it writes as a \u escape) made U+FFFD; none if it is no JSON string.
std::optional<std::string> unquoteWithReplacement(std::string_view quoted)
{
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"')
        return std::nullopt;
    const std::string_view text = quoted.substr(1, quoted.size() - 2);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i == text.size())
            return std::nullopt;
        switch (text[i]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
            const auto unit = hex4(text, i + 1);
            if (!unit)
                return std::nullopt;
            i += 4;
            std::uint32_t code = *unit;
            if (code >= 0xD800 && code <= 0xDBFF) {
                const auto low = text.substr(i + 1, 2) == "\\u" ? hex4(text, i + 3) : std::nullopt;
                if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                    code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
                    i += 6;
                } else {
                    code = 0xFFFD;
                }
            } else if (code >= 0xDC00 && code <= 0xDFFF) {
                code = 0xFFFD;
            }
            appendUtf8(out, code);
            break;
        }
        default:
            return std::nullopt;
        }
    }
    return out;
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
    Converter() = default;

    bool over() const { return over_; }

    nlohmann::json convert(JSCValue* value, int depth)
    {
        if (over_)
            return nullptr;
        if (depth > kMaxJsonDepth || ++values_ > kMaxJsonValues) {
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
        GBytes* raw = jsc_value_to_string_as_bytes(value);
        if (!raw) {
            spend(5);
            return nullptr;
        }
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(raw, &size));
        nlohmann::json text;
        if (spend(size + 3)) {
            std::string_view utf8(data ? data : "", size);
            // The engine's UTF-8 ends at a lone surrogate, which UTF-8 cannot
            // hold: when that cut the string short, take it from its JSON
            // text instead, where the surrogate is an escape.
            GObjectPtr<JSCValue> length(jsc_value_object_get_property(value, "length"));
            if (length && jsc_value_to_double(length.get()) != static_cast<double>(utf16Units(utf8)))
                text = replacingLoneSurrogates(value, size);
            else
                text = std::string(utf8);
        }
        g_bytes_unref(raw);
        return text;
    }

    nlohmann::json replacingLoneSurrogates(JSCValue* value, std::size_t spent)
    {
        GCharPtr json(jsc_value_to_json(value, 0));
        const std::string_view quoted = json ? std::string_view(json.get()) : std::string_view();
        if (quoted.size() > spent && !spend(quoted.size() - spent))
            return nullptr;
        auto text = unquoteWithReplacement(quoted);
        if (!text)
            return nullptr;
        return std::move(*text);
    }

    nlohmann::json typedArray(JSCValue* value)
    {
        gsize count = 0;
        const void* data = jsc_value_typed_array_get_data(value, &count);
        // Each element is at least "k":v, in the text.
        if (!spend(2) || count > (kMaxJsonBytes - used_) / 6 || count > kMaxJsonValues - values_) {
            over_ = true;
            return nullptr;
        }
        auto out = nlohmann::json::object();
        auto& members = out.get_ref<nlohmann::json::object_t&>();
        const JSCTypedArrayType type = jsc_value_typed_array_get_type(value);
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
            ++values_;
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
        if (!(claimed >= 0) || claimed > static_cast<double>(kMaxJsonValues - values_) || !spend(2)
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
            // The array itself was counted already, and is counted again here.
            auto parsed = parseBoundedJson({text.get(), size}, kMaxJsonDepth - depth, kMaxJsonValues - values_ + 1);
            if (parsed.over) {
                over_ = true;
                return nullptr;
            }
            if (!parsed.malformed && parsed.value.is_array()) {
                values_ += parsed.values - 1;
                return std::move(parsed.value);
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
    std::size_t values_ = 0;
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
    if (result.tooLarge)
        result.value = nullptr;
    return result;
}

}  // namespace qirelo
