// What the recogniser process writes back, as the app reads it: no crash,
// frames come out the same however the stream is cut, and text taken in is
// valid UTF-8 within its limit.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "speech/protocol/recognizer_protocol.h"

using namespace qirelo::recognizer;

namespace {

void check(const std::string& text)
{
    if (text.size() > 3 * kMaxTextBytes || validUtf8(text) != text)
        __builtin_trap();
}

std::vector<Frame> read(std::string_view bytes, std::size_t cut, bool& ok)
{
    FrameReader reader;
    std::vector<Frame> frames;
    ok = reader.feed(bytes.substr(0, cut), frames) && reader.feed(bytes.substr(cut), frames);
    return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    bool whole = false, cut = false;
    const auto frames = read(bytes, 0, whole);
    const auto again = read(bytes, data[0] % (bytes.size() + 1), cut);
    if (whole != cut || frames.size() != again.size())
        __builtin_trap();
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto& frame = frames[i];
        if (frame.type != again[i].type || frame.payload != again[i].payload || frame.payload.size() >= kMaxFrameBytes)
            __builtin_trap();
        helloVersion(frame.payload);
        parseFolder(frame.payload);
        if (auto text = parseText(frame.payload))
            check(*text);
        if (const auto part = splitRun(frame.payload)) {
            if (auto result = parseResult(part->body))
                check(result->text);
            if (auto audio = parseAudio(part->body); audio && audioPayload(*audio) != part->body)
                __builtin_trap();
        }
    }
    return 0;
}
