/*
 * Maps text byte by byte, so its length stays the same: "Ab.1" becomes "ab-1", and a three-byte
 * Chinese character becomes "---".
 */
#include "base/names.h"

namespace qirelo {

std::string dashedLowercase(std::string_view text)
{
    std::string name;
    name.reserve(text.size());
    for (char c : text) {
        if (c >= 'A' && c <= 'Z')
            name += static_cast<char>(c - 'A' + 'a');
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            name += c;
        else
            name += '-';
    }
    return name;
}

}  // namespace qirelo
