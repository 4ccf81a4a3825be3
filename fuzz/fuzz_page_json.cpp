// The page's JSON text through the app's bounded parse, checked against the
// library's own parse of the same text: the same value, and malformed
// exactly when the library refuses it. A '~' in the input stands for 4100
// copies of the byte before it, so that the fuzzer reaches the strings long
// enough for the parse's fast path.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "webhost/page_json.h"

using namespace qirelo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c == '~')
            text.append(4100, i > 0 ? static_cast<char>(data[i - 1]) : 'A');
        else
            text.push_back(c);
    }
    const auto bounded = parseBoundedJson(text, kMaxJsonDepth, kMaxJsonValues);
    if (bounded.over)
        return 0;
    const auto reference = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (bounded.malformed != reference.is_discarded())
        std::abort();
    if (!bounded.malformed && bounded.value != reference)
        std::abort();
    return 0;
}
