// The data-URL header, Base64 and file-name rules of saving a picture: no
// crash, and the name is always one plain name inside the folder.
#include <cstdint>
#include <string>

#include "pictures/save_image.h"

using namespace qirelo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto bytes = decodeBase64(withoutDataUrlHeader(text));
    if (bytes && bytes->size() > text.size())
        __builtin_trap();
    const std::string name = pictureFileName(text, 1700000000);
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos
        || name.find('\0') != std::string::npos)
        __builtin_trap();
    return 0;
}
