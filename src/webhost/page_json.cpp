#include "webhost/page_json.h"

#include <string>
#include <vector>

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

// The library's lexer takes a string one character at a time, which makes
// a picture's Base64 (megabytes in one string) the bulk of a parse. Long
// strings that hold nothing to decode (printable ASCII, no escape) are cut
// out of the text before it is parsed, each left as "", and put back
// whole as the parse meets them. The shorter text has the same tokens in
// the same places, so it is valid exactly when the whole one is.
class LongStrings {
public:
    static constexpr std::size_t kLongBytes = 4096;

    explicit LongStrings(std::string_view text)
    {
        std::size_t copied = 0;  // text before this is in rest_ (when anything was cut)
        std::size_t literal = 0;  // string literals so far, keys included
        for (std::size_t at = text.find('"'); at != std::string_view::npos; at = text.find('"', at)) {
            const std::size_t begin = at + 1;
            std::size_t end = text.find('"', begin);
            if (end == std::string_view::npos)
                break;  // unterminated: the parse says so
            if (end - begin >= kLongBytes && plain(text.substr(begin, end - begin))) {
                rest_.append(text.substr(copied, begin - copied));
                copied = end;
                cut_.push_back({literal, text.substr(begin, end - begin)});
            } else {
                // A quote may be escaped: walk the literal to its true end.
                for (end = begin; end < text.size() && text[end] != '"'; end += text[end] == '\\' ? 2 : 1) {
                }
                if (end >= text.size())
                    break;
            }
            ++literal;
            at = end + 1;
        }
        if (!cut_.empty())
            rest_.append(text.substr(copied));
    }

    // What the library parses: the text without its long strings.
    std::string_view text(std::string_view whole) const { return cut_.empty() ? whole : std::string_view(rest_); }

    // Called with each string literal the parse meets, in order: puts back
    // the one cut out of it.
    void restore(Json::string_t& value)
    {
        if (next_ < cut_.size() && cut_[next_].literal == seen_)
            value.assign(cut_[next_++].content);
        ++seen_;
    }

private:
    struct Cut {
        std::size_t literal;
        std::string_view content;
    };

    // Printable ASCII without a backslash: taken as it is. Written as one
    // pass the compiler can vectorise.
    static bool plain(std::string_view content)
    {
        unsigned bad = 0;
        for (const char c : content) {
            const auto byte = static_cast<unsigned char>(c);
            bad |= static_cast<unsigned>(byte < 0x20) | static_cast<unsigned>(byte >= 0x80) |
                   static_cast<unsigned>(byte == '\\');
        }
        return bad == 0;
    }

    std::string rest_;
    std::vector<Cut> cut_;
    std::size_t next_ = 0;
    std::size_t seen_ = 0;
};

// Builds the value as the library's own DOM parser does, counting values
// and levels as they come, and stops the parse the moment a limit is
// passed: what follows is neither built nor read.
class BoundedBuilder {
public:
    BoundedBuilder(BoundedJson& out, LongStrings& longStrings, int depth, std::size_t values)
        : dom_(out.value, /*allow_exceptions=*/false), out_(out), longStrings_(longStrings), depth_(depth), values_(values)
    {
    }

    bool null() { return take() && dom_.null(); }
    bool boolean(bool value) { return take() && dom_.boolean(value); }
    bool number_integer(Json::number_integer_t value) { return take() && dom_.number_integer(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return take() && dom_.number_unsigned(value); }
    bool number_float(Json::number_float_t value, const Json::string_t& text)
    {
        return take() && dom_.number_float(value, text);
    }
    bool string(Json::string_t& value)
    {
        longStrings_.restore(value);
        return take() && dom_.string(value);
    }
    bool binary(Json::binary_t& value) { return take() && dom_.binary(value); }
    bool start_object(std::size_t size) { return take() && ++level_ && dom_.start_object(size); }
    bool key(Json::string_t& name)
    {
        longStrings_.restore(name);
        return dom_.key(name);
    }
    bool end_object()
    {
        --level_;
        return dom_.end_object();
    }
    bool start_array(std::size_t size) { return take() && ++level_ && dom_.start_array(size); }
    bool end_array()
    {
        --level_;
        return dom_.end_array();
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&)
    {
        out_.malformed = true;
        return false;
    }

private:
    // One more value, `level_` containers deep.
    bool take()
    {
        if (level_ > depth_ || ++out_.values > values_)
            out_.over = true;
        return !out_.over;
    }

    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    BoundedJson& out_;
    LongStrings& longStrings_;
    const int depth_;
    const std::size_t values_;
    int level_ = 0;
};

}  // namespace

PageJson givenUpPageJson(std::string_view text)
{
    IdReader reader;
    Json::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json, false);
    PageJson out;
    out.tooLarge = reader.object;
    out.malformed = !reader.object;
    out.id = std::move(reader.id);
    return out;
}

BoundedJson parseBoundedJson(std::string_view text, int depth, std::size_t values)
{
    BoundedJson out;
    LongStrings longStrings(text);
    BoundedBuilder builder(out, longStrings, depth, values);
    const auto rest = longStrings.text(text);
    const bool parsed = Json::sax_parse(rest.begin(), rest.end(), &builder);
    if (!parsed || out.over || out.malformed) {
        out.malformed = !out.over;
        out.value = nullptr;
    }
    return out;
}

PageJson parsePageJson(std::string_view text)
{
    if (text.size() > kMaxJsonBytes)
        return givenUpPageJson(text);
    auto parsed = parseBoundedJson(text, kMaxJsonDepth, kMaxJsonValues);
    if (parsed.over)
        return givenUpPageJson(text);
    PageJson out;
    if (parsed.malformed)
        out.malformed = true;
    else
        out.value = std::move(parsed.value);
    return out;
}

}  // namespace qirelo
