// saveImage from the page with the real image codec and the user's Pictures
// folder (a private HOME whose XDG Pictures folder is ~/图片).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

#include "integration/host_fixture.h"
#include "unit/small_disk.h"
#include "pictures/gdk_pixbuf/picture_saving.h"
#include "pictures/save_image.h"

using namespace qirelo;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A decoded picture in one fixed layout, four bytes a pixel and no padding between rows, so that
// == compares pictures whatever file format they came from.
struct Pixels {
    int width = 0, height = 0;
    std::vector<unsigned char> rgba;
    bool operator==(const Pixels&) const = default;
};

// A null pixbuf, as a failed decode leaves it, gives an empty 0 × 0 picture. The caller keeps its
// own reference to pixbuf.
Pixels pixelsOf(GdkPixbuf* pixbuf)
{
    Pixels p;
    if (!pixbuf)
        return p;
    // Makes a new pixbuf: existing alpha is kept, and a picture without alpha becomes opaque
    // (255).
    GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    p.width = gdk_pixbuf_get_width(rgba);
    p.height = gdk_pixbuf_get_height(rgba);
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* data = gdk_pixbuf_read_pixels(rgba);
    // Rows may be padded up to the stride, so each is copied by itself, and only its width * 4
    // bytes.
    for (int y = 0; y < p.height; ++y)
        p.rgba.insert(p.rgba.end(), data + y * stride, data + y * stride + p.width * 4);
    g_object_unref(rgba);
    return p;
}

Pixels pixelsOfFile(const fs::path& file)
{
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
    Pixels p = pixelsOf(pixbuf);
    if (pixbuf)
        g_object_unref(pixbuf);
    return p;
}

// Expects valid base64, since the decoded bytes are used without a check.
Pixels pixelsOfDataUrl(const std::string& dataUrl)
{
    const auto bytes = decodeBase64(withoutDataUrlHeader(dataUrl));
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes->data()), bytes->size(), nullptr);
    // Closing tells the loader that the data is complete, so it comes before the pixbuf is
    // fetched.
    gdk_pixbuf_loader_close(loader, nullptr);
    // The loader owns this pixbuf; pixelsOf copies the pixels out before the loader is released.
    Pixels p = pixelsOf(gdk_pixbuf_loader_get_pixbuf(loader));
    g_object_unref(loader);
    return p;
}

// Looks at the signature and not at the name. A missing or shorter file leaves zeros in head and
// so fails the comparison.
bool isPng(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    char head[8] = {};
    in.read(head, 8);
    return std::string(head, 8) == std::string("\x89PNG\r\n\x1a\n", 8);
}

// The checksum that PNG puts after each chunk, worked out bit by bit without a table.
std::uint32_t crc32(const std::string& bytes)
{
    std::uint32_t crc = 0xffffffffu;
    for (unsigned char b : bytes) {
        crc ^= b;
        // 0u - (crc & 1u) is a mask: all ones when the low bit is set, so the polynomial is mixed
        // in, and zero otherwise, which leaves just the shift.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// PNG stores its numbers with the highest byte first: 2400 is 0x960 and becomes 00 00 09 60.
std::string bigEndian(std::uint32_t v)
{
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// The length counts the data alone, while the checksum covers the type as well. An empty chunk
// such as IEND therefore has length 0 but still a checksum over its four letters.
std::string chunk(const std::string& type, const std::string& data)
{
    return bigEndian(static_cast<std::uint32_t>(data.size())) + type + data + bigEndian(crc32(type + data));
}

// A black 1-bit PNG of width × height: small on disk, three bytes a pixel
// once decoded. With `rows`, only that many rows of picture data follow.
std::string blackPng(std::uint32_t width, std::uint32_t height, std::uint32_t rows)
{
    // The explicit length of 5 keeps the zero bytes, at which a plain C string would end.
    const std::string header = bigEndian(width) + bigEndian(height) + std::string("\x01\x00\x00\x00\x00", 5);
    // One filter byte, then eight pixels to a byte, rounded up: a width of 2400 takes 1 + 300 =
    // 301 bytes, and 10001 takes 1 + 1251 = 1252.
    const std::string row(1 + (width + 7) / 8, '\0');
    GZlibCompressor* compressor = g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_ZLIB, 1);
    GOutputStream* memory = g_memory_output_stream_new_resizable();
    GOutputStream* zlib = g_converter_output_stream_new(memory, G_CONVERTER(compressor));
    for (std::uint32_t y = 0; y < rows; ++y)
        g_output_stream_write_all(zlib, row.data(), row.size(), nullptr, nullptr, nullptr);
    // Closing writes out what the compressor still holds, so the data is read only after it.
    g_output_stream_close(zlib, nullptr, nullptr);
    const std::string data(static_cast<const char*>(g_memory_output_stream_get_data(G_MEMORY_OUTPUT_STREAM(memory))),
                           g_memory_output_stream_get_data_size(G_MEMORY_OUTPUT_STREAM(memory)));
    g_object_unref(zlib);
    g_object_unref(memory);
    g_object_unref(compressor);
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", data) + chunk("IEND", "");
}

// A high-water mark that never falls, in KiB on Linux: a difference of two readings shows only
// growth beyond the earlier peak.
long peakResidentKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

// A small file that claims a huge picture is refused before anything is
// allocated for its size; pictures up to the limit still decode.
TEST(PixbufCodecLimits, AHugePictureIsRefusedBeforeItIsAllocated)
{
    PixbufCodec codec;
    // Shows that the handmade PNG is valid, so the refusals below are due to size. It also brings
    // the codec's start-up cost and about 17 MB of pixels into the peak before it is first read.
    ASSERT_NE(codec.decode(blackPng(2400, 2400, 2400)), nullptr);
    const auto before = peakResidentKiB();
    const std::string huge = blackPng(10001, 10001, 10001);  // 100,020,001 pixels: 300 MB decoded
    EXPECT_LT(huge.size(), 1u << 20);
    EXPECT_EQ(codec.decode(huge), nullptr);
    // Claims 1.6 billion pixels but carries 16 rows, so the refusal cannot depend on the rest of
    // the data arriving.
    EXPECT_EQ(codec.decode(blackPng(40000, 40000, 16)), nullptr);
    // 100 MiB leaves room for ordinary allocations, yet decoding the 300 MB picture would go past
    // it.
    EXPECT_LT(peakResidentKiB() - before, 100 * 1024) << "KiB more at the peak";
}

class SaveImageFromPage : public rig::HostFixture {
protected:
    void SetUp() override
    {
        // draw paints eight opaque stripes, 40 degrees of hue apart, and a half-transparent blue
        // square over them. Another starting hue gives another picture, so tests can tell their
        // saves apart. The 0.9 is a quality that matters to JPEG and is ignored for PNG.
        dir.write("res/www/index.html", "<!doctype html><title>Save</title><canvas id=c width=64 height=48></canvas><script>"
            "window.draw = (hue) => { const c = document.getElementById('c').getContext('2d');"
            "  for (let x = 0; x < 64; x += 8) { c.fillStyle = `hsl(${hue + x * 5}, 80%, 50%)`; c.fillRect(x, 0, 8, 48); }"
            "  c.fillStyle = 'rgba(0, 0, 255, 0.5)'; c.fillRect(10, 10, 20, 20); };"
            "window.picture = (type) => document.getElementById('c').toDataURL(type, 0.9);"
            "</script>");
        loadPage("Save");
    }

    std::string picture(int hue, const char* type)
    {
        rig::evaluate(view(), "draw(" + std::to_string(hue) + ")");
        // Without a value this returns an empty string. The type goes between single quotes as it
        // stands, so it must not contain one.
        return rig::evaluate(view(), std::string("picture('") + type + "')").value.value_or("");
    }

    json save(const std::string& base64, const std::string& name)
    {
        // dump() turns both arguments into quoted, escaped literals, so line breaks in the base64
        // and any character in the name survive the trip into the script.
        const std::string call = "VXN_NATIVE.saveImage(" + json(base64).dump() + ", " + json(name).dump() + ")";
        return json::parse(settle(call));
    }

    // The whole reply to a successful save. Tests compare it with ==, so a changed message,
    // another path or an extra field fails them.
    static json saved(const fs::path& file)
    {
        return {{"ok", true}, {"message", "未获得相册权限，已保存到 " + file.string()}, {"text", ""}};
    }

    fs::path folder() const { return rig::home() / "图片" / "QireloAI素材"; }
};

TEST_F(SaveImageFromPage, PngAndJpegLandAsPngWithTheirPixels)
{
    const auto png = picture(0, "image/png");
    const auto jpeg = picture(120, "image/jpeg");
    ASSERT_EQ(png.rfind("data:image/png;base64,", 0), 0u);
    ASSERT_EQ(jpeg.rfind("data:image/jpeg;base64,", 0), 0u);

    EXPECT_EQ(save(png, "图.png"), saved(folder() / "图.png"));
    EXPECT_TRUE(isPng(folder() / "图.png"));
    // Pixels are compared and not bytes, as the same picture can be encoded as PNG in many ways.
    EXPECT_EQ(pixelsOfFile(folder() / "图.png"), pixelsOfDataUrl(png));

    EXPECT_EQ(save(jpeg, "photo.jpg"), saved(folder() / "photo.jpg"));
    EXPECT_TRUE(isPng(folder() / "photo.jpg")) << "a JPEG name still gets PNG bytes";
    // The expected pixels come from decoding the same JPEG, so its compression loss is on both
    // sides and an exact match is right.
    EXPECT_EQ(pixelsOfFile(folder() / "photo.jpg"), pixelsOfDataUrl(jpeg));

    // Base64 broken into lines, under a name with folders in front.
    std::string broken = std::string(withoutDataUrlHeader(png));
    // Each step covers 76 characters and the line break just inserted: breaks land at 76, then
    // 153, so every full line is 76 long.
    for (size_t i = 76; i < broken.size(); i += 77)
        broken.insert(i, "\n");
    // The text has no data URL header this time, and only the last part of the name may count: the
    // file must land in the usual folder.
    EXPECT_EQ(save(broken, "../../etc/lines.png"), saved(folder() / "lines.png"));
    EXPECT_EQ(pixelsOfFile(folder() / "lines.png"), pixelsOfDataUrl(png));
}

// The other formats the page guide names (PNG and JPEG come from the canvas
// above), each a 2 × 2 picture of red, green, blue and white. A desktop
// without the format's gdk-pixbuf loader answers 图片数据解析失败.
TEST_F(SaveImageFromPage, GifWebpAndBmpLandAsPngWithTheirPixels)
{
    // Row by row from the top left: red and green, then blue and white, all opaque.
    const Pixels expected{2, 2, {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255}};
    const struct {
        const char* format;
        const char* dataUrl;
    } cases[] = {
        {"gif", "data:image/gif;base64,R0lGODlhAgACAPEDAP8AAAD/AAAA/////yH5BAAAAAAALAAAAAACAAIAAAIDRDQFADs="},
        {"webp", "data:image/webp;base64,UklGRiwAAABXRUJQVlA4TB8AAAAvAUAAAB8gEEjeHzqN+RcQFPwf3fxHZA/gBgwR/Q8BAA=="},
        {"bmp", "data:image/bmp;base64,Qk1GAAAAAAAAADYAAAAoAAAAAgAAAAIAAAABABgAAAAAABAAAAAAAAAAAAAAAAAAAAAAAAAA/wAA////AAAAAP8A/wAAAA=="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        // The name keeps its own ending, such as 图.gif, although the content must be PNG.
        const fs::path file = folder() / (std::string("图.") + c.format);
        EXPECT_EQ(save(c.dataUrl, file.filename().string()), saved(file));
        EXPECT_TRUE(isPng(file));
        EXPECT_EQ(pixelsOfFile(file), expected);
    }
}

TEST_F(SaveImageFromPage, SameNameTwiceKeepsTheSecondAndNoTemporaryFiles)
{
    const auto first = picture(0, "image/png");
    const auto second = picture(200, "image/png");
    // If both pictures were equal, the check below could not tell which save won.
    ASSERT_NE(pixelsOfDataUrl(first), pixelsOfDataUrl(second));
    EXPECT_EQ(save(first, "same.png"), saved(folder() / "same.png"));
    EXPECT_EQ(save(second, "same.png"), saved(folder() / "same.png"));
    EXPECT_EQ(pixelsOfFile(folder() / "same.png"), pixelsOfDataUrl(second));
    for (const auto& entry : fs::directory_iterator(folder())) {
        const auto name = entry.path().filename().string();
        // A leftover such as same.png.tmp would fail here.
        EXPECT_TRUE(name == "same.png" || name.rfind("same.png", 0) != 0) << "left behind: " << name;
    }
}

TEST_F(SaveImageFromPage, DefaultNameAndBadData)
{
    const auto png = picture(30, "image/png");
    // The default name holds the second of the save. The clock is read on both sides, since it may
    // tick in between.
    const auto before = wallClockSeconds();
    const auto reply = save(png, "");
    const auto after = wallClockSeconds();
    const std::string message = reply["message"];
    const std::string prefix = "未获得相册权限，已保存到 " + (folder() / "QireloAI-").string();
    ASSERT_EQ(message.rfind(prefix, 0), 0u) << message;
    // stoll stops at the first character that is not a digit, so the rest of the file name does no
    // harm.
    const auto seconds = std::stoll(message.substr(prefix.size()));
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
    EXPECT_TRUE(fs::exists(message.substr(std::string("未获得相册权限，已保存到 ").size())));

    const json parseError = {{"ok", false}, {"message", "图片数据解析失败"}, {"text", ""}};
    EXPECT_EQ(save("data:image/png;base64,bm90IGFuIGltYWdl", "x.png"), parseError);  // "not an image"
    EXPECT_EQ(save("%%%", "x.png"), parseError);
    EXPECT_EQ(save(png.substr(0, png.size() / 2), "x.png"), parseError);  // a truncated picture
    // None of the three refused saves may leave a file, not even an empty one.
    EXPECT_FALSE(fs::exists(folder() / "x.png"));
}

// Unnamed saves in the same second each keep their picture under a name of
// their own, also when they run at once; nothing of someone else's is
// replaced.
TEST_F(SaveImageFromPage, UnnamedSavesNeverShareAName)
{
    fs::create_directories(folder());
    const auto now = wallClockSeconds();
    // Occupies the plain default name for ten seconds from now, so that a save in any of them
    // finds its first choice taken.
    for (auto s = now; s < now + 10; ++s)
        std::ofstream(folder() / ("QireloAI-" + std::to_string(s) + ".png")) << "someone else's";
    const std::vector<std::string> pictures = {picture(0, "image/png"), picture(90, "image/png"), picture(180, "image/png")};
    // No name is passed at all. Promise.all starts the saves together and keeps the replies in the
    // order of the pictures, so replies[i] belongs to pictures[i].
    const auto replies = json::parse(settle("Promise.all(" + json(pictures).dump() + ".map(p => VXN_NATIVE.saveImage(p)))"));
    ASSERT_EQ(replies.size(), 3u);
    std::set<std::string> files;
    for (size_t i = 0; i < replies.size(); ++i) {
        ASSERT_EQ(replies[i]["ok"], true) << replies[i].dump();
        const std::string message = replies[i]["message"];
        const std::string file = message.substr(std::string("未获得相册权限，已保存到 ").size());
        // With the plain name taken, numbering starts at 2, and three saves in one second need -2,
        // -3 and -4. If the second changes between them, numbers start again, so each file may
        // have any of the three.
        EXPECT_TRUE(file.find("-2.png") != std::string::npos || file.find("-3.png") != std::string::npos
                    || file.find("-4.png") != std::string::npos) << file;
        EXPECT_EQ(pixelsOfFile(file), pixelsOfDataUrl(pictures[i])) << file;
        files.insert(file);
    }
    EXPECT_EQ(files.size(), 3u);
    for (auto s = now; s < now + 10; ++s) {
        std::ifstream in(folder() / ("QireloAI-" + std::to_string(s) + ".png"));
        std::string text;
        std::getline(in, text);
        EXPECT_EQ(text, "someone else's");
    }
}

// Every name the file system takes is saved: the temporary file's name does
// not push a long one over the limit.
TEST_F(SaveImageFromPage, NamesUpToTheFileSystemsLimit)
{
    const auto png = picture(60, "image/png");
    const std::string longest = std::string(251, 'n') + ".png";  // 255 bytes
    std::string chinese;
    // Each 图 is three bytes in UTF-8: 83 × 3 + 4 = 253. One more would make 256, over the limit
    // that is counted in bytes.
    for (int i = 0; i < 83; ++i)
        chinese += "图";
    chinese += ".png";  // 253 bytes
    for (const auto& name : {longest, chinese}) {
        EXPECT_EQ(save(png, name), saved(folder() / name));
        EXPECT_EQ(pixelsOfFile(folder() / name), pixelsOfDataUrl(png));
    }
    // 252 + 4 = 256 bytes, one too many. Only the start of the message is checked.
    const json tooLong = save(png, std::string(252, 'n') + ".png");
    EXPECT_EQ(tooLong["ok"], false);
    EXPECT_EQ(tooLong["message"].get<std::string>().rfind("保存失败：", 0), 0u) << tooLong.dump();
    for (const auto& entry : fs::directory_iterator(folder()))
        EXPECT_NE(entry.path().filename().string().rfind(".qirelo-", 0), 0u) << "left behind: " << entry.path();
}


// The disk fills up: the save fails with its message, the picture that was
// there stays whole and nothing half-written is left; with room again the
// same save works.
TEST_F(SaveImageFromPage, DiskFullFailsCleanlyAndKeepsTheOldPicture)
{
    // Mounted over the folder before the first save, so that every file of this test lands on the
    // small disk.
    test::SmallDisk disk(folder(), "1m");
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << disk.why();

    const auto small = picture(0, "image/png");
    ASSERT_EQ(save(small, "keep.png"), saved(folder() / "keep.png"));
    // Noise does not compress: this one is far larger than what is left.
    const auto large = rig::evaluate(view(), R"JS((() => {
        const c = document.createElement('canvas'); c.width = 512; c.height = 512;
        const g = c.getContext('2d'); const img = g.createImageData(512, 512);
        let seed = 7;
        for (let i = 0; i < img.data.length; i++) { seed = (Math.imul(seed, 1103515245) + 12345) >>> 0; img.data[i] = i % 4 === 3 ? 255 : seed >>> 24; }
        g.putImageData(img, 0, 0); return c.toDataURL('image/png'); })())JS").value.value_or("");
    ASSERT_GT(large.size(), 512u * 1024u);

    disk.fill();
    // One name replaces an existing picture and the other is new; both must fail alike.
    for (const char* name : {"keep.png", "new.png"}) {
        const json reply = save(large, name);
        EXPECT_EQ(reply["ok"], false) << name;
        EXPECT_EQ(reply["message"].get<std::string>().rfind("保存失败：", 0), 0u) << reply.dump();
        EXPECT_EQ(reply["text"], "");
    }
    EXPECT_EQ(pixelsOfFile(folder() / "keep.png"), pixelsOfDataUrl(small));
    for (const auto& entry : fs::directory_iterator(folder())) {
        const auto name = entry.path().filename().string();
        // The filler files come from disk.fill() and are expected; anything else, new.png
        // included, counts as left behind.
        EXPECT_TRUE(name == "keep.png" || name.rfind("filler-", 0) == 0) << "left behind: " << name;
    }

    disk.makeRoom();
    // Uses the name that failed before, so a trace of that failure would show up here.
    EXPECT_EQ(save(small, "new.png"), saved(folder() / "new.png"));
    EXPECT_EQ(pixelsOfFile(folder() / "new.png"), pixelsOfDataUrl(small));
}
