// The URI-reference check of share and openURL: no crash, and nothing it
// accepts holds a character a URI cannot hold.
#include <cstdint>
#include <string>

#include "links/uri_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (qirelo::isUriReference(text)) {
        for (unsigned char c : text) {
            if (c <= ' ' || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '{' || c == '}')
                __builtin_trap();
        }
    }
    return 0;
}
