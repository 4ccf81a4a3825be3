#pragma once
// Hand-made ONNX files: just the outer message's fields that matter to
// telling a model's kind.

#include <cstdint>
#include <map>
#include <string>

namespace qirelo::test {

inline std::string varint(std::uint64_t v)
{
    std::string out;
    do {
        char byte = static_cast<char>(v & 0x7f);
        v >>= 7;
        if (v)
            byte = static_cast<char>(byte | 0x80);
        out += byte;
    } while (v);
    return out;
}

inline std::string delimited(int field, const std::string& bytes)
{
    return varint(static_cast<std::uint64_t>(field) << 3 | 2) + varint(bytes.size()) + bytes;
}

inline std::string entry(const std::string& key, const std::string& value)
{
    return delimited(14, delimited(1, key) + delimited(2, value));
}

// ir_version, a graph blob, opset import, two metadata entries.
inline std::string modelBytes()
{
    return varint(1 << 3) + varint(7) + delimited(7, std::string(5000, '\x42')) + delimited(8, varint(2 << 3) + varint(13))
           + entry("vocab_size", "2") + entry("normalize_type", "");
}

// A model whose metadata is `metadata`.
inline std::string modelWith(const std::map<std::string, std::string>& metadata)
{
    std::string out = varint(1 << 3) + varint(7) + delimited(7, "graph");
    for (const auto& [key, value] : metadata)
        out += entry(key, value);
    return out;
}

}  // namespace qirelo::test
