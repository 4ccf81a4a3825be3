/*
 * Saves a picture that arrives as base64 in a JSON message, to the system photo library if access
 * is granted and otherwise to a file. saveImage() reads the fields and settles the file name on
 * the calling thread, then queues the slow part on the workers. There the text is decoded to bytes
 * and the bytes to a picture, before authorization is asked for; its answer chooses between
 * addPhoto() and saveToFile(). Each outcome goes back as a reply carrying the message's id.
 */
#include "pictures/save_image.h"

#include <array>
#include <chrono>

namespace qirelo {
namespace {

// Maps a byte to its 6-bit value, 'A' to 0 and '/' to 63, with -1 for bytes outside the alphabet.
// With 256 entries, every unsigned char is a valid index.
constexpr std::array<std::int8_t, 256> makeBase64Table()
{
    std::array<std::int8_t, 256> table{};
    for (auto& v : table)
        v = -1;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}

constexpr auto kBase64 = makeBase64Table();

// The file fallback, on the thread that runs it.
void saveToFile(const SaveImageService::Parts& parts, const ReplyChannel& replies,
                const std::shared_ptr<const DecodedImage>& image, const std::string& fileName, bool replace,
                const nlohmann::json& msgID)
{
    const auto folder = parts.files.picturesDirectory() / SaveImageService::kFolderName;
    // Without the folder no write can succeed: its reason is the one to tell.
    if (const auto error = parts.files.createDirectories(folder)) {
        replies.reply(msgID, false, "保存失败：" + *error);
        return;
    }
    const auto file = folder / fileName;
    const auto png = parts.codec.encodePng(*image);
    if (!png) {
        replies.reply(msgID, false, "图片编码失败");
        return;
    }
    const auto written = parts.files.writeAtomically(file, *png, replace);
    if (written.error) {
        replies.reply(msgID, false, "保存失败：" + *written.error);
        return;
    }
    // The path comes from the write's result, not from `file`: without `replace` the picture may
    // have ended up under a numbered name.
    replies.reply(msgID, true, "未获得相册权限，已保存到 " + written.file.string());
}

}  // namespace

// "data:image/png;base64,TWFu" gives "TWFu". A text that has the prefix but no comma is returned
// unchanged.
std::string_view withoutDataUrlHeader(std::string_view text)
{
    if (text.substr(0, 5) != "data:")
        return text;
    const auto comma = text.find(',');
    return comma == std::string_view::npos ? text : text.substr(comma + 1);
}

// Collects four characters of 6 bits into 24 and writes them out as three bytes: "TWFu" gives
// "Man". Characters outside the alphabet, such as line breaks, are skipped, but missing padding is
// refused: "TQ" fails where "TQ==" gives "M". An empty text gives an empty string, not a failure.
std::optional<std::string> decodeBase64(std::string_view text)
{
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t group = 0;
    int inGroup = 0;
    int padding = 0;
    for (unsigned char c : text) {
        if (c == '=') {
            ++padding;
            continue;
        }
        const int value = kBase64[c];
        if (value < 0)
            continue;  // not in the alphabet: skipped
        if (padding > 0)
            return std::nullopt;  // data after padding
        group = (group << 6) | static_cast<std::uint32_t>(value);
        if (++inGroup == 4) {
            out += static_cast<char>(group >> 16);
            out += static_cast<char>((group >> 8) & 0xff);
            out += static_cast<char>(group & 0xff);
            group = 0;
            inGroup = 0;
        }
    }
    // What is left must be a whole group once padded.
    if ((inGroup + padding) % 4 != 0 || padding > 2 || (padding > 0 && inGroup == 0))
        return std::nullopt;
    // Two characters carry 12 bits, of which the upper 8 are the byte; three carry 18, enough for
    // two bytes. "TWE=" leaves 79236 in the group: shifted by 10 it is 77, 'M', and shifted by 2
    // its low byte is 97, 'a'.
    if (inGroup == 2) {
        out += static_cast<char>(group >> 4);
    } else if (inGroup == 3) {
        out += static_cast<char>(group >> 10);
        out += static_cast<char>((group >> 2) & 0xff);
    } else if (inGroup == 1) {
        return std::nullopt;
    }
    return out;
}

std::string pictureFileName(const std::optional<std::string>& given, std::int64_t secondsSince1970)
{
    const std::string fallback = "QireloAI-" + std::to_string(secondsSince1970 < 0 ? 0 : secondsSince1970) + ".png";
    if (!given || given->empty())
        return fallback;
    // Only the part after the last slash counts, so a given name cannot lead out of the folder:
    // "../../a.png" becomes "a.png", and "photos/" leaves nothing and gets the default.
    const auto slash = given->rfind('/');
    std::string name = slash == std::string::npos ? *given : given->substr(slash + 1);
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos)
        return fallback;
    return name;
}

void SaveImageService::saveImage(nlohmann::json payload, const nlohmann::json& msgID)
{
    std::string base64;
    // The payload is this function's own copy, so the possibly very large text can be moved out
    // instead of copied. A missing or non-string field leaves it empty.
    if (auto it = payload.find("base64"); it != payload.end() && it->is_string())
        base64 = std::move(it->get_ref<std::string&>());
    std::optional<std::string> given;
    if (auto it = payload.find("filename"); it != payload.end() && it->is_string())
        given = it->get<std::string>();
    // The name is settled now, from the clock at receipt. A name the page
    // gave replaces a file of that name; the default name never does, or
    // two saves in the same second would keep one picture.
    const std::int64_t seconds = parts_.secondsSince1970();
    const std::string fileName = pictureFileName(given, seconds);
    // Comparing with the default, rather than testing `given`, also covers a given name that was
    // rejected or happens to equal the default. Both names must use the same `seconds`: a second
    // clock reading could differ and make a default name look like a given one.
    const bool replace = fileName != pictureFileName(std::nullopt, seconds);

    // The task owns copies of what it needs: it may outlive the web host.
    parts_.workers.run([parts = parts_, replies = replies_, base64 = std::move(base64), fileName, replace, msgID] {
        auto bytes = decodeBase64(withoutDataUrlHeader(base64));
        // Bad base64 and bytes that are no picture both end in a null image and share one reply.
        auto image = bytes ? parts.codec.decode(std::move(*bytes)) : nullptr;
        if (!image) {
            replies.reply(msgID, false, "图片数据解析失败");
            return;
        }
        // The handler may run later and on another thread, so it captures copies rather than
        // references to the task's variables.
        parts.library.requestAddOnlyAuthorization([parts, replies, image, fileName, replace, msgID](PhotoAuthorization status) {
            if (status == PhotoAuthorization::Authorized || status == PhotoAuthorization::Limited) {
                parts.library.addPhoto(image, [replies, msgID](bool added, std::optional<std::string> error) {
                    if (added)
                        replies.reply(msgID, true, "已保存到系统相册");
                    else
                        replies.reply(msgID, false, "保存到相册失败：" + error.value_or("未知错误"));
                });
                return;
            }
            // Any status other than Authorized or Limited ends here. A failed addPhoto() does not:
            // it is reported as an error without trying the file.
            saveToFile(parts, replies, image, fileName, replace, msgID);
        });
    });
}

}  // namespace qirelo
