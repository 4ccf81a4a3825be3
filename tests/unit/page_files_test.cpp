/*
 * Builds a small page directory in a temporary folder, with symbolic links and files beside it,
 * and sends addresses through PageFiles. resolve must turn a page address into the real file and
 * its MIME type, or into a status without a file; pageUriForFileUri goes the other way, from a
 * file address to a page address. Both have to judge where a path really ends, once dots and links
 * are followed. percentDecode is tested by itself at the end.
 */
#include <gtest/gtest.h>

#include "unit/temp_dir.h"
#include "webhost/page_files.h"

using namespace qirelo;
using Status = SchemeResponse::Status;
namespace fs = std::filesystem;

class PageFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir.write("www/index.html", "<p>hi</p>");
        dir.write("www/js/app.js", "1");
        dir.write("www/sub/index.html", "sub");
        dir.write("www/中文 名.png", "png");
        dir.write("secret.txt", "secret");
        dir.write("www-evil/x.txt", "sibling");
        // This link and the next lie inside www but end outside it, one at a file and one at the
        // whole parent folder; inside-link.js stays within, so a link as such is no ground for
        // refusal.
        fs::create_symlink(dir.path() / "secret.txt", dir.path() / "www/link.txt");
        fs::create_symlink(dir.path(), dir.path() / "www/up");
        fs::create_symlink(dir.path() / "www/js/app.js", dir.path() / "www/inside-link.js");
    }
    // Canonical, since resolve gives paths with links resolved: a temporary folder that itself
    // sits behind a link would otherwise make equal files compare unequal.
    fs::path www() const { return fs::canonical(dir.path() / "www"); }

    test::TempDir dir;
};

TEST_F(PageFilesTest, ServesFilesInsideThePageDirectory)
{
    PageFiles files(dir.path() / "www");
    struct Case {
        const char* uri;
        const char* file;
        const char* mime;
    };
    const Case cases[] = {
        {"qireloai://app/index.html", "index.html", "text/html"},
        {"qireloai://app/", "index.html", "text/html"},
        {"qireloai://app", "index.html", "text/html"},
        {"qireloai://app/index.html?x=1#top", "index.html", "text/html"},
        {"qireloai://app/js/app.js", "js/app.js", "text/javascript"},
        {"qireloai://app/./js//app.js", "js/app.js", "text/javascript"},
        {"qireloai://app/sub/", "sub/index.html", "text/html"},
        {"QIRELOAI://APP/index.html", "index.html", "text/html"},
        {"qireloai://app/%E4%B8%AD%E6%96%87%20%E5%90%8D.png", "中文 名.png", "image/png"},
        {"qireloai://app/inside-link.js", "js/app.js", "text/javascript"},
    };
    for (const auto& c : cases) {
        const auto response = files.resolve(c.uri);
        // ASSERT ends the test at the first address not served, as its file and type would say
        // nothing more.
        ASSERT_EQ(response.status, Status::Ok) << c.uri;
        EXPECT_EQ(response.file, www() / c.file) << c.uri;
        EXPECT_EQ(response.mimeType, c.mime) << c.uri;
    }
}

TEST_F(PageFilesTest, RefusesEverythingThatLeadsOutside)
{
    PageFiles files(dir.path() / "www");
    const char* refused[] = {
        "qireloai://app/../secret.txt",
        "qireloai://app/..%2fsecret.txt",
        "qireloai://app/..%2Fsecret.txt",
        "qireloai://app/%2e%2e/secret.txt",
        "qireloai://app/%2E%2E%2Fsecret.txt",
        "qireloai://app/js/../../secret.txt",
        "qireloai://app/link.txt",          // symbolic link pointing out
        "qireloai://app/up/secret.txt",     // directory link pointing out
        "qireloai://app/%00index.html",
        "qireloai://app/index.html%",
        "qireloai://app/%zz",
        "qireloai://other/index.html",
        "qireloai://app@evil/index.html",
        "file:///etc/passwd",
        "qireloai:/app/index.html",
    };
    // Refusals may differ in status, so just Ok is ruled out; the path must be empty too, so that
    // a refusal carries nothing a caller could still open.
    for (const char* uri : refused) {
        const auto response = files.resolve(uri);
        EXPECT_NE(response.status, Status::Ok) << uri;
        EXPECT_TRUE(response.file.empty()) << uri;
    }
    EXPECT_EQ(files.resolve("qireloai://app/../../www-evil/x.txt").status, Status::Forbidden);
    EXPECT_EQ(files.resolve("qireloai://app/missing.js").status, Status::NotFound);
    EXPECT_EQ(files.resolve("qireloai://app/js").status, Status::NotFound);  // a folder without index.html
}

TEST_F(PageFilesTest, NoPageDirectoryFindsNothing)
{
    PageFiles files(std::nullopt);
    EXPECT_EQ(files.resolve("qireloai://app/index.html").status, Status::NotFound);
    EXPECT_EQ(files.pageUriForFileUri("file:///tmp/x"), std::nullopt);
}

TEST_F(PageFilesTest, MapsFileUrisInsideThePageDirectoryOnly)
{
    PageFiles files(dir.path() / "www");
    // The path starts with a slash, so the address gets three and an empty host; otherhost below
    // puts a name there and is refused.
    const std::string root = "file://" + www().string();
    EXPECT_EQ(files.pageUriForFileUri(root + "/index.html"), "qireloai://app/index.html");
    // The query is no part of the file's name and is dropped from the page address.
    EXPECT_EQ(files.pageUriForFileUri(root + "/js/app.js?v=2"), "qireloai://app/js/app.js");
    EXPECT_EQ(files.pageUriForFileUri(root + "/%E4%B8%AD%E6%96%87%20%E5%90%8D.png"),
              "qireloai://app/%E4%B8%AD%E6%96%87%20%E5%90%8D.png");
    EXPECT_EQ(files.pageUriForFileUri(root + "/../secret.txt"), std::nullopt);
    EXPECT_EQ(files.pageUriForFileUri(root + "/link.txt"), std::nullopt);
    EXPECT_EQ(files.pageUriForFileUri("file://" + dir.path().string() + "/secret.txt"), std::nullopt);
    EXPECT_EQ(files.pageUriForFileUri("file://otherhost" + www().string() + "/index.html"), std::nullopt);
    EXPECT_EQ(files.pageUriForFileUri("https://example.com/"), std::nullopt);
}

TEST(PercentDecode, DecodesAndRejectsMalformedEscapes)
{
    EXPECT_EQ(percentDecode("a%20b%2F"), "a b/");
    EXPECT_EQ(percentDecode("%e4%b8%ad"), "中");
    EXPECT_EQ(percentDecode("%"), std::nullopt);
    EXPECT_EQ(percentDecode("%4"), std::nullopt);
    EXPECT_EQ(percentDecode("%g0"), std::nullopt);
    // Well-formed, yet refused: a zero byte would end the path early in system calls that take C
    // strings.
    EXPECT_EQ(percentDecode("%00"), std::nullopt);
}
