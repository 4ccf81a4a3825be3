// The ONNX metadata reader, on what a model file in a user's folder or an
// archive can hold: no crash, and no read past what the file holds however
// large the lengths it claims.
#include <cstdint>
#include <sstream>
#include <string>

#include "speech/models/onnx_metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    if (const auto metadata = qirelo::readOnnxMetadata(in, size)) {
        std::size_t bytes = 0;
        for (const auto& [key, value] : *metadata)
            bytes += key.size() + value.size();
        if (bytes > size)
            __builtin_trap();
    }
    return 0;
}
