#include "webhost/page_json.h"

#include <string>

namespace qirelo {

namespace {

using Json = nlohmann::json;

// Reads the top-level "id" of an object and stops there.
class IdReader : public nlohmann::json_sax<Json> {
public:
    Json id = 0;
    bool object = false;  // the text is an object

    bool null() override { return scalar(nullptr); }
    bool boolean(bool) override { return scalar(nullptr); }
    bool number_integer(number_integer_t n) override { return scalar(n); }
    bool number_unsigned(number_unsigned_t n) override { return scalar(n); }
    bool number_float(number_float_t n, const string_t&) override { return scalar(n); }
    bool string(string_t& s) override { return scalar(std::move(s)); }
    bool binary(binary_t&) override { return scalar(nullptr); }
    bool start_object(std::size_t) override
    {
        if (depth_ == 0)
            object = true;
        return open();
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return depth_ == 0 ? false : open(); }
    bool end_array() override { return close(); }
    bool key(string_t& name) override
    {
        nextIsId_ = depth_ == 1 && name == "id";
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool open()
    {
        if (nextIsId_)
            nextIsId_ = false;  // an id that is an object or array is none
        ++depth_;
        return true;
    }
    bool close()
    {
        --depth_;
        return depth_ > 0;
    }
    template <typename T>
    bool scalar(T&& value)
    {
        if (!nextIsId_)
            return depth_ > 0;
        if constexpr (!std::is_same_v<std::decay_t<T>, std::nullptr_t>)
            id = Json(std::forward<T>(value));
        return false;  // found: the rest is not read
    }

    int depth_ = 0;
    bool nextIsId_ = false;
};

// Gives up a text too large to take in: an object keeps its id, to be
// answered by; anything else is dropped, as it could not be answered.
void giveUp(std::string_view text, PageJson& out)
{
    IdReader reader;
    Json::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json, false);
    out.value = nullptr;
    out.tooLarge = reader.object;
    out.malformed = !reader.object;
    out.id = std::move(reader.id);
}

}  // namespace

BoundedJson parseBoundedJson(std::string_view text, int depth, std::size_t values)
{
    BoundedJson out;
    const Json::parser_callback_t limit = [&](int level, Json::parse_event_t event, Json&) {
        if (out.over)
            return false;
        if (event == Json::parse_event_t::value || event == Json::parse_event_t::object_start
            || event == Json::parse_event_t::array_start) {
            if (level > depth || ++out.values > values)
                out.over = true;
        }
        return !out.over;
    };
    out.value = Json::parse(text.begin(), text.end(), limit, /*allow_exceptions=*/false);
    if (out.over || out.value.is_discarded()) {
        out.malformed = !out.over;
        out.value = nullptr;
    }
    return out;
}

PageJson parsePageJson(std::string_view text)
{
    PageJson out;
    if (text.size() > kMaxJsonBytes) {
        giveUp(text, out);
        return out;
    }
    auto parsed = parseBoundedJson(text, kMaxJsonDepth, kMaxJsonValues);
    if (parsed.over)
        giveUp(text, out);
    else if (parsed.malformed)
        out.malformed = true;
    else
        out.value = std::move(parsed.value);
    return out;
}

}  // namespace qirelo
