/*
 * Follows a picture that the page sends as base64 text until it is stored and answered. Tables
 * first check the functions that decode the text, cut a data URL's header and pick the file name.
 * The service tests then take the whole path over fakes: the request comes in, a worker does the
 * job, and the reply returns through the main queue as a script on the page. Granted access sends
 * the picture to the photo library, otherwise it becomes a file in a folder. Nothing moves until a
 * test runs the worker and then the queue, in that order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/fakes.h"
#include "pictures/save_image.h"

using namespace qirelo;
using nlohmann::json;

namespace {

// Builds the inputs for the tests below. Three bytes become one 24-bit number, read off as four
// 6-bit indices: "Man" is 0x4D616E, giving 19, 22, 5, 46, which is "TWFu".
std::string base64(const std::string& bytes)
{
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for a string shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // Without the casts, a byte from 0x80 up could be a negative char, and its sign bits would
        // overwrite its neighbours in the OR.
        const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8)
            | static_cast<unsigned char>(bytes[i + 2]);
        for (int k = 18; k >= 0; k -= 6)
            out += alphabet[(n >> k) & 63];
    }
    // One byte left: its 8 bits need two characters, the second filled up with four zero bits, so
    // "M" gives "TQ==".
    if (bytes.size() - i == 1) {
        const unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += "==";
    } else if (bytes.size() - i == 2) {
        // Two bytes left: 16 bits need three characters, the last filled up with two zero bits, so
        // "Ma" gives "TWE=".
        const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

}  // namespace

TEST(Base64, DecodesSkippingCharactersOutsideTheAlphabet)
{
    // No value means the text is refused, which differs from an empty result: "" decodes to no
    // bytes and is accepted.
    struct Case {
        std::string text;
        std::optional<std::string> bytes;
    };
    // Skipped characters don't count towards the groups of four. The broken-up row comes down to
    // "TWFuTQ==", hence "Man" and then "M".
    const Case cases[] = {
        {"TWFu", "Man"},
        {"TWE=", "Ma"},
        {"TQ==", "M"},
        {"", ""},
        {"TW\nFu\r\n TQ =\t=", "ManM"},    // broken into lines, blanks between
        {"T:W-F_u", "Man"},                 // ":" "-" "_" are not in the alphabet
        {"TWFuTQ", std::nullopt},          // not whole
        {"TQ=", std::nullopt},
        {"TWFu=", std::nullopt},
        {"TQ==TWFu", std::nullopt},        // data after padding
        {"=", std::nullopt},
        {"T===", std::nullopt},
        {"////", std::string("\xff\xff\xff")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decodeBase64(c.text), c.bytes) << '"' << c.text << '"';
    // All 256 byte values, NUL and those above 0x7F included. They make 85 groups of three with
    // one byte over, so the round trip also passes through the "==" ending.
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += static_cast<char>(i);
    EXPECT_EQ(decodeBase64(base64(all)), all);
}

// Both the prefix and a comma are needed for a cut; with either one missing, the text comes back
// unchanged.
TEST(DataUrlHeader, OnlyALowerCaseDataPrefixWithACommaIsCut)
{
    EXPECT_EQ(withoutDataUrlHeader("data:image/png;base64,AAAA"), "AAAA");
    EXPECT_EQ(withoutDataUrlHeader("data:,A,B"), "A,B");  // up to the first comma
    EXPECT_EQ(withoutDataUrlHeader("data:AAAA"), "data:AAAA");
    EXPECT_EQ(withoutDataUrlHeader("Data:image/png;base64,AAAA"), "Data:image/png;base64,AAAA");
    EXPECT_EQ(withoutDataUrlHeader("AA,AA"), "AA,AA");
}

TEST(PictureFileName, PageNameOrTheDefault)
{
    struct Case {
        std::optional<std::string> given;
        std::string name;
    };
    // What follows the last slash is the name. The default takes over when that is empty, "." or
    // "..", or when the name holds a NUL; that row gives its length, 7, since a plain literal
    // would end at the NUL.
    const Case cases[] = {
        {std::nullopt, "QireloAI-1700000000.png"},
        {"", "QireloAI-1700000000.png"},
        {"图.jpg", "图.jpg"},                 // kept as it is, extension and all
        {"a/b/c.png", "c.png"},
        {"/etc/passwd", "passwd"},
        {"../../.bashrc", ".bashrc"},
        {"..", "QireloAI-1700000000.png"},
        {".", "QireloAI-1700000000.png"},
        {"dir/", "QireloAI-1700000000.png"},
        {"a/..", "QireloAI-1700000000.png"},
        {std::string("a\0b.png", 7), "QireloAI-1700000000.png"},
        {"back\\slash.png", "back\\slash.png"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pictureFileName(c.given, 1700000000), c.name) << c.given.value_or("(none)");
}

class SaveImageTest : public ::testing::Test {
protected:
    // Takes one request through the whole path and returns the page's reply. The worker must run
    // before the queue, as the reply is queued only by its work.
    json save(json payload, json id = "s")
    {
        // Tests call this several times, so old scripts must go before the count of one can speak
        // for this call.
        page->scripts.clear();
        service.saveImage(std::move(payload), id);
        EXPECT_TRUE(queue.tasks.empty()) << "nothing is answered on the main thread before the worker runs";
        pictures.workers.runAll();
        queue.runAll();
        EXPECT_EQ(page->scripts.size(), 1u) << "exactly one reply";
        // A failed EXPECT doesn't stop the test, so a missing reply becomes null instead of an
        // index into an empty list.
        return page->scripts.empty() ? json(nullptr) : fakes::replyOf(page->scripts[0]);
    }
    static json reply(bool ok, const std::string& message)
    {
        return {{"id", "s"}, {"ok", ok}, {"message", message}, {"text", ""}};
    }

    fakes::ManualMainQueue queue;
    std::shared_ptr<fakes::FakeWebEngine> page = std::make_shared<fakes::FakeWebEngine>(WebEngineConfig{});
    fakes::FakePictures pictures;
    // Members are initialised in the order they are declared, so the service must stay below the
    // queue, page and pictures it is built from.
    SaveImageService service{pictures.parts(), ReplyChannel(queue, page)};
    const std::string folder = "/home/u/图片/QireloAI素材/";
};

TEST_F(SaveImageTest, PayloadTable)
{
    const std::string image = base64("IMG-pixels");
    struct Case {
        json payload;
        json reply;
        std::string file;  // written, with "PNG:IMG-pixels"
    };
    // Without its comma, "data:" stays: its four letters decode to three stray bytes ahead of the
    // picture. "x," adds one character to the image's 16, and "Data:image/png;base64," adds 19,
    // making 35; neither is a whole number of fours. A file name that isn't a string counts as
    // none.
    const std::vector<Case> cases = {
        {{{"base64", "data:image/png;base64," + image}, {"filename", "a.png"}},
         reply(true, "未获得相册权限，已保存到 " + folder + "a.png"), "a.png"},
        {{{"base64", "data:" + image}}, reply(false, "图片数据解析失败"), ""},  // ":" skipped, "data" decoded too
        {{{"base64", "x," + image}}, reply(false, "图片数据解析失败"), ""},
        {{{"base64", "Data:image/png;base64," + image}}, reply(false, "图片数据解析失败"), ""},
        {{{"base64", image.substr(0, 4) + "\n" + image.substr(4)}, {"filename", ""}},
         reply(true, "未获得相册权限，已保存到 " + folder + "QireloAI-1700000000.png"), "QireloAI-1700000000.png"},
        {{{"base64", base64("not a picture")}}, reply(false, "图片数据解析失败"), ""},
        {{{"base64", "%%%"}}, reply(false, "图片数据解析失败"), ""},
        {json::object(), reply(false, "图片数据解析失败"), ""},
        {{{"base64", 12}}, reply(false, "图片数据解析失败"), ""},
        {{{"base64", image}, {"filename", "照片.jpg"}}, reply(true, "未获得相册权限，已保存到 " + folder + "照片.jpg"), "照片.jpg"},
        {{{"base64", image}, {"filename", "../../x/y.png"}}, reply(true, "未获得相册权限，已保存到 " + folder + "y.png"), "y.png"},
        {{{"base64", image}, {"filename", ".."}},
         reply(true, "未获得相册权限，已保存到 " + folder + "QireloAI-1700000000.png"), "QireloAI-1700000000.png"},
        {{{"base64", image}, {"filename", 7}},
         reply(true, "未获得相册权限，已保存到 " + folder + "QireloAI-1700000000.png"), "QireloAI-1700000000.png"},
    };
    for (const auto& c : cases) {
        // Several rows expect the same default name; a file left from an earlier row would turn it
        // into a "-2" name.
        pictures.files.files.clear();
        EXPECT_EQ(save(c.payload), c.reply) << c.payload.dump();
        if (c.file.empty()) {
            EXPECT_TRUE(pictures.files.files.empty()) << c.payload.dump();
        } else {
            // Must stop here on failure, since begin() is dereferenced next.
            ASSERT_EQ(pictures.files.files.size(), 1u) << c.payload.dump();
            EXPECT_EQ(pictures.files.files.begin()->first, folder + c.file);
            EXPECT_EQ(pictures.files.files.begin()->second, "PNG:IMG-pixels");
        }
    }
}

TEST_F(SaveImageTest, DefaultNameUsesTheClockAtReceipt)
{
    // Calls the service directly because save() runs the worker at once, leaving no moment to move
    // the clock. A name made on the worker would end in 1700000100.
    service.saveImage({{"base64", base64("IMG")}}, "s");
    pictures.now += 100;  // the worker runs later
    pictures.workers.runAll();
    queue.runAll();
    EXPECT_EQ(pictures.files.files.count(folder + "QireloAI-1700000000.png"), 1u);
}

TEST_F(SaveImageTest, UnnamedSavesInOneSecondKeepEveryPictureButANamedOneReplaces)
{
    EXPECT_EQ(save({{"base64", base64("IMG-1")}}), reply(true, "未获得相册权限，已保存到 " + folder + "QireloAI-1700000000.png"));
    EXPECT_EQ(save({{"base64", base64("IMG-2")}}), reply(true, "未获得相册权限，已保存到 " + folder + "QireloAI-1700000000-2.png"));
    EXPECT_EQ(save({{"base64", base64("IMG-3")}, {"filename", ""}}),
              reply(true, "未获得相册权限，已保存到 " + folder + "QireloAI-1700000000-3.png"));
    EXPECT_EQ(save({{"base64", base64("IMG-4")}, {"filename", "mine.png"}}), reply(true, "未获得相册权限，已保存到 " + folder + "mine.png"));
    EXPECT_EQ(save({{"base64", base64("IMG-5")}, {"filename", "mine.png"}}), reply(true, "未获得相册权限，已保存到 " + folder + "mine.png"));
    // Five saves, four files: the second "mine.png" took the place of the first.
    EXPECT_EQ(pictures.files.files.size(), 4u);
    EXPECT_EQ(pictures.files.files[folder + "QireloAI-1700000000.png"], "PNG:IMG-1");
    EXPECT_EQ(pictures.files.files[folder + "mine.png"], "PNG:IMG-5");
}

TEST_F(SaveImageTest, PhotoLibraryWhenGranted)
{
    using A = PhotoAuthorization;
    struct Case {
        A status;
        bool added;
        std::optional<std::string> error;
        json reply;
    };
    // A failed save passes on the library's own error, or a fixed "unknown error" text when it
    // gives none.
    const Case cases[] = {
        {A::Authorized, true, std::nullopt, reply(true, "已保存到系统相册")},
        {A::Limited, true, std::nullopt, reply(true, "已保存到系统相册")},
        {A::Authorized, false, "磁盘已满", reply(false, "保存到相册失败：磁盘已满")},
        {A::Authorized, false, std::nullopt, reply(false, "保存到相册失败：未知错误")},
    };
    for (const auto& c : cases) {
        pictures.library.status = c.status;
        pictures.library.added = c.added;
        pictures.library.error = c.error;
        pictures.files.files.clear();
        EXPECT_EQ(save({{"base64", base64("IMG")}, {"filename", "ignored.png"}}), c.reply);
        EXPECT_TRUE(pictures.files.files.empty()) << "the file name has no effect";
    }
    // The library was handed a picture in all four cases, the two failing ones included.
    EXPECT_EQ(pictures.library.photos.size(), 4u);
    // Access not yet asked for is treated like a refusal: the picture goes to the folder and the
    // reply is still a success.
    for (A other : {A::NotDetermined, A::Restricted, A::Denied}) {
        pictures.library.status = other;
        EXPECT_EQ(save({{"base64", base64("IMG")}, {"filename", "f.png"}}),
                  reply(true, "未获得相册权限，已保存到 " + folder + "f.png"));
    }
}

TEST_F(SaveImageTest, EncodingAndWritingFailures)
{
    pictures.codec.failEncoding = true;
    EXPECT_EQ(save({{"base64", base64("IMG")}}), reply(false, "图片编码失败"));
    // Has to be reset, or the encoding failure would be answered again in place of the write
    // error.
    pictures.codec.failEncoding = false;
    // Stays set to the end, so in the last save both the folder and the write would fail and the
    // reply shows which one wins.
    pictures.files.writeError = "No space left on device";
    EXPECT_EQ(save({{"base64", base64("IMG")}}), reply(false, "保存失败：No space left on device"));
    EXPECT_EQ(pictures.files.folders.back(), "/home/u/图片/QireloAI素材");
    // A folder that cannot be made is the failure the page hears, not the
    // write's that follows from it.
    pictures.files.createError = "Permission denied";
    EXPECT_EQ(save({{"base64", base64("IMG")}}), reply(false, "保存失败：Permission denied"));
}
