/*
 * Reads the key and value metadata of an ONNX file by walking the protobuf wire format directly.
 * readOnnxMetadata() loops over the top-level fields, gives each metadata entry to entry() and
 * passes over the rest with skipValue(). Both loops draw on a Reader, which counts down the bytes
 * left and refuses to go past them. A malformed piece makes the whole result empty rather than
 * partial, while a well-formed file without metadata gives an empty map.
 */
#include "speech/models/onnx_metadata.h"

#include <fstream>
#include <sstream>
#include <system_error>

namespace qirelo {
namespace {

// ModelProto.metadata_props and the two fields of its entries.
constexpr std::uint64_t kMetadataField = 14;
constexpr std::uint64_t kEntryKey = 1;
constexpr std::uint64_t kEntryValue = 2;
// One metadata entry is a few bytes to a few kilobytes (normalisation
// vectors of a few hundred numbers as text); far more is not metadata.
constexpr std::uint64_t kMaxEntryBytes = 1 << 20;

// The low three bits of a field's key. Protobuf's old group types 3 and 4 have no name here, so
// skipValue() refuses them.
enum WireType : std::uint64_t { Varint = 0, Fixed64 = 1, Delimited = 2, Fixed32 = 5 };

// A forward cursor over a stream. The stream must stand at the first byte of the message, and
// `size` must count the bytes from there to its end.
class Reader {
public:
    Reader(std::istream& in, std::uint64_t size) : in_(in), left_(size) {}

    bool atEnd() const { return left_ == 0; }

    // Seven bits a byte, the lowest group first, with the high bit set while more follow: 0xAC
    // 0x02 gives 44 + (2 << 7) = 300. Empty if the data ends midway or the tenth byte still asks
    // for another.
    std::optional<std::uint64_t> varint()
    {
        std::uint64_t value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (left_ == 0)
                return std::nullopt;
            const int c = in_.get();
            if (c == std::char_traits<char>::eof())
                return std::nullopt;
            --left_;
            value |= static_cast<std::uint64_t>(c & 0x7f) << shift;
            if (!(c & 0x80))
                return value;
        }
        return std::nullopt;
    }

    bool skip(std::uint64_t bytes)
    {
        // Seeking past the end of a file need not fail, so this check is what catches a truncated
        // model. It also keeps the unsigned left_ from wrapping round.
        if (bytes > left_)
            return false;
        in_.seekg(static_cast<std::streamoff>(bytes), std::ios::cur);
        left_ -= bytes;
        return static_cast<bool>(in_);
    }

    std::optional<std::string> bytes(std::uint64_t count)
    {
        // Checked before the buffer is made, so a wrong length cannot allocate more than the data
        // has left.
        if (count > left_)
            return std::nullopt;
        std::string out(count, '\0');
        if (!in_.read(out.data(), static_cast<std::streamsize>(count)))
            return std::nullopt;
        left_ -= count;
        return out;
    }

private:
    std::istream& in_;
    std::uint64_t left_;
};

// Skips a field's value; false when it does not fit or is of a kind the
// format does not use.
bool skipValue(Reader& reader, std::uint64_t wireType)
{
    switch (wireType) {
    case Varint:
        return reader.varint().has_value();
    case Fixed64:
        return reader.skip(8);
    case Fixed32:
        return reader.skip(4);
    case Delimited: {
        const auto length = reader.varint();
        return length && reader.skip(*length);
    }
    default:
        return false;
    }
}

// One StringStringEntryProto.
std::optional<std::pair<std::string, std::string>> entry(const std::string& bytes)
{
    std::istringstream in(bytes);
    Reader reader(in, bytes.size());
    // An absent field leaves its half empty, and a repeated one replaces the earlier value.
    std::pair<std::string, std::string> out;
    while (!reader.atEnd()) {
        const auto key = reader.varint();
        if (!key)
            return std::nullopt;
        // A key packs the field number and the wire type: 0x0A is 10, so 10 >> 3 = 1 is the field
        // and 10 & 7 = 2 means length-delimited.
        const std::uint64_t field = *key >> 3;
        const std::uint64_t wireType = *key & 7;
        if ((field == kEntryKey || field == kEntryValue) && wireType == Delimited) {
            const auto length = reader.varint();
            auto text = length ? reader.bytes(*length) : std::nullopt;
            if (!text)
                return std::nullopt;
            (field == kEntryKey ? out.first : out.second) = std::move(*text);
        } else if (!skipValue(reader, wireType)) {
            return std::nullopt;
        }
    }
    return out;
}

}  // namespace

std::optional<std::map<std::string, std::string>> readOnnxMetadata(std::istream& in, std::uint64_t size)
{
    Reader reader(in, size);
    std::map<std::string, std::string> metadata;
    bool anyField = false;
    while (!reader.atEnd()) {
        const auto key = reader.varint();
        // Protobuf has no field number 0, so a run of zero bytes is refused at its first key.
        if (!key || (*key >> 3) == 0)
            return std::nullopt;
        anyField = true;
        const std::uint64_t field = *key >> 3;
        const std::uint64_t wireType = *key & 7;
        if (field == kMetadataField && wireType == Delimited) {
            const auto length = reader.varint();
            // An entry of exactly kMaxEntryBytes still passes; a longer one refuses the file, not
            // just the entry.
            if (!length || *length > kMaxEntryBytes)
                return std::nullopt;
            const auto bytes = reader.bytes(*length);
            const auto pair = bytes ? entry(*bytes) : std::nullopt;
            if (!pair)
                return std::nullopt;
            // When a key occurs twice, the later entry wins.
            metadata[pair->first] = pair->second;
        } else if (!skipValue(reader, wireType)) {
            return std::nullopt;
        }
    }
    // Only an empty input gets here without having seen a field.
    if (!anyField)
        return std::nullopt;
    return metadata;
}

std::optional<std::map<std::string, std::string>> readOnnxMetadata(const std::filesystem::path& file)
{
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (ec)
        return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    return readOnnxMetadata(in, size);
}

}  // namespace qirelo
