/*
 * Packs messages into length-prefixed frames and unpacks them at the other end of a stream socket.
 * Going out, a payload builder such as resultPayload() fills the body, withRun() puts the run
 * number before it, encodeFrame() adds length and type, and sendAll() writes it. Coming in,
 * FrameReader cuts the stream into frames, then splitRun() and the matching parser take a payload
 * apart. Only FrameReader keeps state between calls.
 */
#include "speech/protocol/recognizer_protocol.h"

#include <algorithm>

#include <cerrno>

#include <sys/socket.h>

namespace qirelo::recognizer {

namespace {

void appendUint32(std::string& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// Needs at least 4 bytes: the indexing is unchecked, so callers test the size first. Each byte
// goes through unsigned char because a signed 0xff would extend to 0xffffffff and overwrite the
// higher bits.
std::uint32_t readUint32(std::string_view bytes)
{
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    return value;
}

// The length of the UTF-8 sequence at `at`, or 0 when it is not one.
std::size_t sequenceLength(std::string_view text, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    // The second byte carries the extra limits: after e0 or f0 a low value would be an overlong
    // form, and after f4 a value over 8f would pass U+10FFFF. Leads c0 and c1 are refused because
    // they could only start overlong forms.
    unsigned char low = 0x80, high = 0xbf;  // the second byte's range
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0)
            low = 0xa0;
        else if (lead == 0xed)
            high = 0x9f;  // no surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0)
            low = 0x90;
        else if (lead == 0xf4)
            high = 0x8f;
    } else {
        return 0;
    }
    if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if ((byte(at + i) & 0xc0) != 0x80)
            return 0;
    }
    return length;
}

}  // namespace

std::string encodeFrame(FrameType type, std::string_view payload)
{
    std::string out;
    out.reserve(5 + payload.size());
    // The length counts the type byte too: a 3-byte payload gives length 4 and 8 bytes in all. An
    // empty payload still gives 1, so the reader can treat 0 as broken.
    appendUint32(out, static_cast<std::uint32_t>(payload.size() + 1));
    out += static_cast<char>(type);
    out.append(payload);
    return out;
}

bool FrameReader::feed(std::string_view bytes, std::vector<Frame>& out)
{
    if (broken_)
        return false;
    pending_.append(bytes);
    std::size_t at = 0;
    while (pending_.size() - at >= 4) {
        const std::uint32_t length = readUint32(std::string_view(pending_).substr(at, 4));
        if (length == 0 || length > kMaxFrameBytes) {
            broken_ = true;
            pending_.clear();
            return false;
        }
        if (pending_.size() - at - 4 < length)
            break;
        // length is at least 1 here, so length - 1 cannot wrap. The type is cast unchecked, so
        // callers must expect values outside FrameType.
        out.push_back({static_cast<FrameType>(pending_[at + 4]), pending_.substr(at + 5, length - 1)});
        at += 4 + length;
    }
    pending_.erase(0, at);
    return true;
}

bool FrameReader::receive(int socket, std::vector<Frame>& out)
{
    char buffer[64 * 1024];
    while (true) {
        const ssize_t got = recv(socket, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        // One successful read ends the call, so true may come with no new frame when only part of
        // one has arrived.
        return feed({buffer, static_cast<std::size_t>(got)}, out);
    }
}

std::string withRun(std::uint32_t run, std::string_view body)
{
    std::string out;
    appendUint32(out, run);
    out.append(body);
    return out;
}

std::optional<RunPart> splitRun(std::string_view payload)
{
    if (payload.size() < 4)
        return std::nullopt;
    // body points into the payload's bytes, which must outlive the returned part.
    return RunPart{readUint32(payload), payload.substr(4)};
}

std::string decodingPayload(std::chrono::milliseconds audio)
{
    std::string out;
    // Clamping turns a negative duration into 0 and a huge one into the maximum instead of letting
    // the cast wrap; 1500 ms becomes dc 05 00 00.
    appendUint32(out, static_cast<std::uint32_t>(std::clamp<std::int64_t>(audio.count(), 0, UINT32_MAX)));
    return out;
}

std::optional<std::chrono::milliseconds> parseDecoding(std::string_view body)
{
    if (body.size() != 4)
        return std::nullopt;
    return std::chrono::milliseconds(readUint32(body));
}

std::string helloPayload()
{
    std::string out;
    appendUint32(out, kProtocolVersion);
    return out;
}

std::optional<std::uint32_t> helloVersion(std::string_view payload)
{
    if (payload.size() != 4)
        return std::nullopt;
    return readUint32(payload);
}

bool speaksOurVersion(const Frame& first)
{
    // An empty optional never equals a number, so a Hello of the wrong size fails here as well.
    return first.type == FrameType::Hello && helloVersion(first.payload) == kProtocolVersion;
}

std::string resultPayload(const RecognitionResult& result)
{
    std::string out(1, result.isFinal ? '\1' : '\0');
    return out += result.text;
}

std::optional<RecognitionResult> parseResult(std::string_view payload)
{
    // Without the unsigned cast a flag byte of 0xff could read as -1 and pass the test.
    if (payload.empty() || static_cast<unsigned char>(payload[0]) > 1)
        return std::nullopt;
    auto text = parseText(payload.substr(1));
    if (!text)
        return std::nullopt;
    return RecognitionResult{std::move(*text), payload[0] == '\1'};
}

std::optional<std::string> parseText(std::string_view payload)
{
    // The limit counts the bytes received. The returned string may be up to three times as long,
    // since one bad byte becomes the three of U+FFFD.
    if (payload.size() > kMaxTextBytes)
        return std::nullopt;
    return validUtf8(payload);
}

std::optional<std::filesystem::path> parseFolder(std::string_view body)
{
    if (body.empty())
        return std::nullopt;
    return std::filesystem::path(std::string(body));
}

std::string audioPayload(const AudioBuffer& buffer)
{
    std::string out;
    out.reserve(buffer.samples.size() * 2);
    for (const std::int16_t sample : buffer.samples) {
        const auto bits = static_cast<std::uint16_t>(sample);
        out += static_cast<char>(bits & 0xff);
        out += static_cast<char>(bits >> 8);
    }
    return out;
}

std::optional<AudioBuffer> parseAudio(std::string_view payload)
{
    if (payload.size() % 2 != 0)
        return std::nullopt;
    AudioBuffer buffer;
    buffer.samples.resize(payload.size() / 2);
    for (std::size_t i = 0; i < buffer.samples.size(); ++i) {
        const auto low = static_cast<unsigned char>(payload[2 * i]);
        const auto high = static_cast<unsigned char>(payload[2 * i + 1]);
        buffer.samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
    }
    return buffer;
}

std::string validUtf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = sequenceLength(text, at);
        if (length == 0) {
            out += "\xef\xbf\xbd";
            // Skips one byte only, so reading picks up again at the next valid lead: e4 bd 41
            // gives two U+FFFD and then A.
            ++at;
        } else {
            out.append(text.substr(at, length));
            at += length;
        }
    }
    return out;
}

bool sendAll(int socket, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

}  // namespace qirelo::recognizer
