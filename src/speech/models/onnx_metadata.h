#pragma once

#include <filesystem>
#include <istream>
#include <map>
#include <optional>
#include <string>

namespace qirelo {

// The metadata (key → value) an ONNX model file carries next to its graph.
// Only the file's outer message is walked: the graph and the weights, which
// are most of the file, are skipped over without being read, so a model of
// hundreds of megabytes costs a few small reads. None when the file is not
// an ONNX model as far as its outer message shows (truncated, a length past
// its end, a field of a kind the format never uses there).
std::optional<std::map<std::string, std::string>> readOnnxMetadata(std::istream& in, std::uint64_t size);
std::optional<std::map<std::string, std::string>> readOnnxMetadata(const std::filesystem::path& file);

}  // namespace qirelo
