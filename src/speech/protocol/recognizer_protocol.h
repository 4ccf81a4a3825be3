#pragma once

// The messages between the app and its recogniser process, the helper
// that alone loads speech models and decodes audio. Each message is a
// frame: its length (4 bytes, little-endian, counting what follows), its
// type (1 byte) and its payload. The helper's first frame says which
// version of these messages it speaks. Value types and pure functions, and
// the socket's sendAll() and FrameReader::receive(): any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "speech/speech.h"

namespace qirelo::recognizer {

inline constexpr std::uint32_t kProtocolVersion = 2;
// The recogniser process's end of the socket pair: its descriptor 3.
inline constexpr int kProtocolFd = 3;
// The most a frame may hold after its length: a second of audio is 32 KB.
inline constexpr std::size_t kMaxFrameBytes = 1024 * 1024;
// The most text the helper may send in one message.
inline constexpr std::size_t kMaxTextBytes = 64 * 1024;

// Why the app gave up on a recogniser process, in the user's words.
inline constexpr const char* kUnreadableFrames = "识别进程发来无法识别的数据";
inline constexpr const char* kOtherVersion = "识别进程的版本与应用不符";

// The frames about a run begin with the run's number (withRun): the app
// numbers its runs, and a run that was stopped may still report while the
// next one starts.
enum class FrameType : std::uint8_t {
    // From the helper.
    Hello = 1,    // the protocol version, 4 bytes little-endian
    Result = 2,   // run; 1 when final, else 0; then the whole text heard so far
    Failed = 3,   // run; why it cannot go on, for the user
    Heard = 4,    // run; its decoder took one buffer of audio
    Checked = 5,  // empty when the model loaded and decoded, else why not
    Decoding = 6, // run; its decoder begins a decode of this much audio, milliseconds, 4 bytes little-endian
    // From the app.
    Start = 16,     // run; the model's folder, named after its locale
    Audio = 17,     // run; samples, 16-bit little-endian
    EndAudio = 18,  // run; no more audio comes for it
    Cancel = 19,    // run; it ends without another report
    Check = 20,     // the model's folder: load it and decode a second of sound
};

struct Frame {
    FrameType type;
    std::string payload;
};

std::string encodeFrame(FrameType type, std::string_view payload = {});

// Splits a byte stream into frames. A length over kMaxFrameBytes, or zero,
// breaks the stream for good: nothing after it can be trusted.
class FrameReader {
public:
    // Appends the frames completed by `bytes` to `out`; false once broken.
    bool feed(std::string_view bytes, std::vector<Frame>& out);
    // Reads what the stream socket `socket` has, waiting for it, and feeds
    // it; false once the other end has closed, on an error, or once broken.
    bool receive(int socket, std::vector<Frame>& out);
    bool broken() const { return broken_; }

private:
    std::string pending_;
    bool broken_ = false;
};

std::string withRun(std::uint32_t run, std::string_view body = {});
struct RunPart {
    std::uint32_t run = 0;
    std::string_view body;
};
std::optional<RunPart> splitRun(std::string_view payload);

// The length of audio a Decoding frame announces.
std::string decodingPayload(std::chrono::milliseconds audio);
std::optional<std::chrono::milliseconds> parseDecoding(std::string_view body);

std::string helloPayload();
std::optional<std::uint32_t> helloVersion(std::string_view payload);
// Whether the helper's first frame says it speaks kProtocolVersion: the one
// check the app makes of every process it starts.
bool speaksOurVersion(const Frame& first);

// Text from the helper, over kMaxTextBytes, is not taken; text that is not
// valid UTF-8 comes back with U+FFFD for each bad sequence.
std::string resultPayload(const RecognitionResult& result);
std::optional<RecognitionResult> parseResult(std::string_view payload);
std::optional<std::string> parseText(std::string_view payload);

// A model's folder; none when empty.
std::optional<std::filesystem::path> parseFolder(std::string_view body);

std::string audioPayload(const AudioBuffer& buffer);
// None for a payload of an odd number of bytes.
std::optional<AudioBuffer> parseAudio(std::string_view payload);

// `text` with each sequence that is not UTF-8 replaced by U+FFFD.
std::string validUtf8(std::string_view text);

// Writes all of `bytes` (frames) to the stream socket `socket`, waiting
// while its buffer is full; false once the other end has gone (no SIGPIPE).
bool sendAll(int socket, std::string_view bytes);

}  // namespace qirelo::recognizer
