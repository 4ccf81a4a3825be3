/*
 * Sends a burst of save requests through a SaveImageService running on real worker threads and a
 * GLib main queue, then compares what the page was told with what each request should yield. Each
 * request carries an integer id; its reply comes back as a script on the fake page and is matched
 * by that id, since workers may finish in another order. The pictures folder is a temporary one,
 * so the files can be read back afterwards.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <map>

#include "base/clock.h"
#include "fakes/fakes.h"
#include "integration/desktop_rig.h"
#include "glib/glib_main_queue.h"
#include "pictures/gdk_pixbuf/picture_saving.h"
#include "base/thread_worker_pool.h"
#include "pictures/save_image.h"
#include "unit/temp_dir.h"

using namespace qirelo;
using nlohmann::json;

namespace {

// Overrides only the folder; the rest is inherited from GlibPictureFiles, so files are written by
// the same code as outside the test.
class FolderPictureFiles : public GlibPictureFiles {
public:
    explicit FolderPictureFiles(std::filesystem::path folder) : folder_(std::move(folder)) {}
    std::filesystem::path picturesDirectory() override { return folder_; }

private:
    std::filesystem::path folder_;
};

std::string pngDataUrl(int width, int height, guint32 rgba)
{
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
    gdk_pixbuf_fill(pixbuf, rgba);
    gchar* buffer = nullptr;
    gsize size = 0;
    // The encoder allocates the buffer and leaves it to the caller to g_free; the returned string
    // holds its own copy of the base64 text.
    gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
    gchar* base64 = g_base64_encode(reinterpret_cast<const guchar*>(buffer), size);
    std::string url = std::string("data:image/png;base64,") + base64;
    g_free(base64);
    g_free(buffer);
    g_object_unref(pixbuf);
    return url;
}

}  // namespace

// Saves decode, encode and write on the worker threads while the main
// thread keeps asking for more; each gets one reply, on the main thread.
TEST(SaveImageThreads, ManySavesAtOnceEachGetOneReply)
{
    test::TempDir dir;
    fakes::RecordingLog log;
    GlibMainQueue queue(log);
    auto page = std::make_shared<fakes::FakeWebEngine>(WebEngineConfig{});
    PixbufCodec codec;
    NoPhotoLibrary library;
    FolderPictureFiles files(dir.path());
    std::map<json, std::string> expected;
    {
        // Declared before the service so that it is destroyed after it; both are gone before the
        // replies are compared.
        ThreadWorkerPool workers(log);
        SaveImageService service({codec, library, files, workers, wallClockSeconds}, ReplyChannel(queue, page));
        const std::string picture = pngDataUrl(300, 200, 0x3080c0ff);
        constexpr int kSaves = 24;
        for (int i = 0; i < kSaves; ++i) {
            if (i % 4 == 3) {
                service.saveImage({{"base64", "data:image/png;base64,bm90IGFuIGltYWdl"}}, i);
                expected[i] = "图片数据解析失败";
            } else {
                // A few share one name: they race to the same file.
                const std::string name = i % 4 == 2 ? "same.png" : "p" + std::to_string(i) + ".png";
                service.saveImage({{"base64", picture}, {"filename", name}}, i);
                expected[i] = "未获得相册权限，已保存到 " + (dir.path() / "QireloAI素材" / name).string();
            }
        }
        ASSERT_TRUE(rig::waitUntil([&] { return page->scripts.size() >= kSaves; }));
    }
    // The wait above ends at the 24th script, so a surplus reply gets a little time to show up
    // here.
    rig::spin(std::chrono::milliseconds(20));

    std::map<json, std::string> got;
    for (const auto& script : page->scripts) {
        const json reply = fakes::replyOf(script);
        // emplace refuses an id that is already there, which is how a second reply to one request
        // is noticed.
        EXPECT_TRUE(got.emplace(reply["id"], reply["message"]).second) << "two replies for " << reply["id"];
    }
    EXPECT_EQ(got, expected);
    // Six saves (i = 2, 6, ... 22) wrote this name; whichever came last, the file must still load
    // as a picture of full width.
    GdkPixbuf* same = gdk_pixbuf_new_from_file((dir.path() / "QireloAI素材" / "same.png").c_str(), nullptr);
    ASSERT_NE(same, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(same), 300);
    g_object_unref(same);
}
