/*
 * Runs the model downloader over loopback against small servers that each test scripts, and checks
 * the outcome, its message and the files left in the model folder. A download goes through
 * start(), spins the main loop until the outcome callback has run, and is then compared with the
 * archive the server held. The fixture gives each test a temporary folder of its own; table tests
 * share it between rows, so each row has to end with it clean. Interrupted downloads are followed
 * by a second one, which shows whether the partial file is continued or thrown away.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <random>

#include "fakes/fakes.h"
#include "integration/archive_server.h"
#include "integration/desktop_rig.h"
#include "integration/failing_resolver.h"
#include "integration/untrusted_tls_server.h"
#include "speech/models/download_files.h"
#include "speech/models/soup/soup_model_download.h"
#include "unit/small_disk.h"
#include "unit/temp_dir.h"

namespace qirelo {
namespace {

namespace fs = std::filesystem;
using test::ArchiveServer;
using F = DownloadFailure;

constexpr const char* kModel = "model-a";

// Bytes that begin as a bzip2 archive does.
std::string archiveBytes(std::size_t size, unsigned seed)
{
    std::string bytes = "BZh91AY&SY";
    // A seed gives the same mt19937 sequence on every run, so a failure repeats with the same
    // bytes, while different seeds keep two archives from being mistaken for each other.
    std::mt19937 random(seed);
    while (bytes.size() < size)
        bytes.push_back(static_cast<char>(random()));
    return bytes;
}

std::string contents(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::uint64_t sizeOr0(const fs::path& file)
{
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    // A missing file counts as empty, so a wait can poll the size before the download has made the
    // file.
    return ec ? 0 : size;
}

// A loopback port nothing listens on: a connection there is refused.
std::uint16_t closedPort()
{
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, which lets bind() take a free one that getsockname() then reads back. The
    // socket is closed without ever listening.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    return ntohs(address.sin_port);
}

DownloadPolicy loopbackPolicy()
{
    DownloadPolicy policy;
    policy.plainHttpHosts = {"127.0.0.1"};
    policy.stallAfter = std::chrono::milliseconds(1000);
    policy.stallBytes = 1024;
    return policy;
}

class ModelDownloadTest : public ::testing::Test {
protected:
    fs::path modelFolder() const { return dir_.path() / "speech" / "zh-CN"; }
    // Built anew on each call from the same folder and model, so tests get the paths the
    // downloader uses for its partial file, record and archive.
    DownloadFiles files() const { return DownloadFiles(modelFolder(), kModel); }

    void SetUp() override { fs::create_directories(modelFolder()); }

    // Runs one download to its end.
    SoupModelDownload::Outcome download(SoupModelDownload& downloader,
                                        std::vector<SoupModelDownload::Progress>* progress = nullptr)
    {
        std::optional<SoupModelDownload::Outcome> outcome;
        EXPECT_TRUE(downloader.start(kModel, modelFolder(),
                                     [&](const SoupModelDownload::Progress& p) {
                                         if (progress)
                                             progress->push_back(p);
                                     },
                                     [&](const SoupModelDownload::Outcome& o) { outcome = o; }));
        // This wait has to outlast the longest stall time used with this helper, the 15 seconds of
        // the failure table. Otherwise a stalled row would end here without an outcome instead of
        // with its failure.
        EXPECT_TRUE(rig::waitUntil([&] { return outcome.has_value(); }, std::chrono::seconds(20)));
        // After a timeout the expectation above has already failed; the default outcome only
        // spares the caller an empty optional.
        return outcome.value_or(SoupModelDownload::Outcome{});
    }

    test::TempDir dir_;
    fakes::RecordingLog log_;
};

TEST_F(ModelDownloadTest, DownloadsTheWholeArchiveWithProgress)
{
    const std::string archive = archiveBytes(3 << 20, 1);
    std::string asked;
    ArchiveServer server([&](const ArchiveServer::Request& request, ArchiveServer::Connection& connection) {
        asked = request.path;
        ArchiveServer::serveFile(request, connection, archive, "\"v1\"");
    });
    SoupModelDownload downloader(server.address("/release/"), log_, loopbackPolicy());
    std::vector<SoupModelDownload::Progress> progress;

    const auto outcome = download(downloader, &progress);

    ASSERT_TRUE(outcome.archive) << outcome.message;
    // The model's name and ".tar.bz2" are put after the server's base address.
    EXPECT_EQ(asked, "/release/model-a.tar.bz2");
    EXPECT_EQ(*outcome.archive, files().archive());
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both archives, megabytes of
    // binary, on a mismatch.
    EXPECT_TRUE(contents(*outcome.archive) == archive);
    // Once the archive is complete, neither the partial file nor its record may stay, or a later
    // run could take them for a download to continue.
    EXPECT_FALSE(fs::exists(files().partial()));
    EXPECT_FALSE(fs::exists(files().record()));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().done, archive.size());
    EXPECT_EQ(progress.back().total, archive.size());
    // 3 << 20 is 3,145,728 bytes, shown in millions as 3.1 MB; counted in units of 1024 it would
    // read 3.0.
    EXPECT_NE(progress.back().text.find("/ 3.1 MB"), std::string::npos) << progress.back().text;
    // Shows that the counter moves at all: if it stayed at 0, the upper bound below would hold for
    // nothing.
    EXPECT_GT(downloader.mostBytesHeld(), 0u);
    EXPECT_LE(downloader.mostBytesHeld(), SoupModelDownload::kMostHeld);
}

TEST_F(ModelDownloadTest, AConnectionCutHalfwayIsContinuedWhereItStopped)
{
    const std::string archive = archiveBytes(4 << 20, 2);
    std::vector<std::string> ranges;
    ArchiveServer server([&](const ArchiveServer::Request& request, ArchiveServer::Connection& connection) {
        ranges.push_back(request.header("range"));
        // The range was recorded just above, so a size of 1 means the first request: it gets 2 MiB
        // of the 4 and is cut. Later ones pass -1 and get all they ask for.
        ArchiveServer::serveFile(request, connection, archive, "\"v1\"", ranges.size() == 1 ? archive.size() / 2 : -1);
    });
    SoupModelDownload downloader(server.address(), log_, loopbackPolicy());

    const auto cut = download(downloader);
    EXPECT_EQ(cut.failure, F::ClosedEarly);
    EXPECT_EQ(cut.message, downloadFailureMessage(F::ClosedEarly));
    // The half that arrived must survive the failure, since the next download starts from its
    // length.
    EXPECT_EQ(sizeOr0(files().partial()), archive.size() / 2);

    const auto resumed = download(downloader);
    ASSERT_TRUE(resumed.archive) << resumed.message;
    EXPECT_TRUE(contents(*resumed.archive) == archive);
    // The first request has no Range header, recorded as an empty string; the second asks for
    // "bytes=2097152-", the first byte not yet on disk.
    EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=" + std::to_string(archive.size() / 2) + "-"}));
    // About one archive in all: the two heads are all that is extra.
    EXPECT_LT(server.bytesSent(), archive.size() + 1024);
}

TEST_F(ModelDownloadTest, ACancelStopsTheTransferAndTheNextRunContinuesIt)
{
    const std::string archive = archiveBytes(4 << 20, 3);
    // The handler blocks in its pause while the test goes on waiting, so the two share these flags
    // across threads.
    std::atomic<bool> heldBack{false};
    std::atomic<bool> clientLeft{false};
    ArchiveServer server([&](const ArchiveServer::Request& request, ArchiveServer::Connection& connection) {
        // Only a download that continues sends a range, so this branch serves the second
        // downloader and the code below the first.
        if (!request.header("range").empty())
            return ArchiveServer::serveFile(request, connection, archive, "\"v1\"");
        // A first try that sends a megabyte, then waits.
        ArchiveServer::serveFile(request, connection, archive, "\"v1\"", 1 << 20);
        heldBack = true;
        clientLeft = !connection.pause(20000);
    });
    {
        // The scope ends the first downloader before the second is made, so nothing but the files
        // on disk carries over. The server lives outside it and answers both.
        DownloadPolicy patient = loopbackPolicy();
        patient.stallAfter = std::chrono::seconds(30);  // only the cancel ends this one
        SoupModelDownload downloader(server.address(), log_, patient);
        std::optional<SoupModelDownload::Outcome> outcome;
        ASSERT_TRUE(downloader.start(kModel, modelFolder(), {},
                                     [&](const SoupModelDownload::Outcome& o) { outcome = o; }));
        // Both conditions are needed: the flag says the megabyte was sent, the file size that it
        // was written. A cancel between the two could leave a shorter file and fail the exact size
        // check below.
        ASSERT_TRUE(rig::waitUntil([&] { return heldBack && sizeOr0(files().partial()) == (1u << 20); }));
        EXPECT_TRUE(downloader.running());
        downloader.cancel();
        ASSERT_TRUE(rig::waitUntil([&] { return outcome.has_value(); }));
        EXPECT_EQ(outcome->failure, F::Cancelled);
        // Settled once a block GIO was still writing has landed.
        EXPECT_TRUE(rig::waitUntil([&] { return !downloader.running(); }, std::chrono::seconds(2)));
        // The connection is closed: the server notices long before its wait ends.
        EXPECT_TRUE(rig::waitUntil([&] { return clientLeft.load(); }, std::chrono::seconds(5)));
    }
    // A cancel keeps what was downloaded: exactly the 1,048,576 bytes sent before the pause.
    EXPECT_EQ(sizeOr0(files().partial()), 1u << 20);

    // The app starts again: a new downloader finds the partial file.
    SoupModelDownload again(server.address(), log_, loopbackPolicy());
    const auto resumed = download(again);
    ASSERT_TRUE(resumed.archive) << resumed.message;
    EXPECT_TRUE(contents(*resumed.archive) == archive);
    // The first megabyte is not sent twice: both tries together stay within one archive and 1024
    // bytes for the response heads.
    EXPECT_LT(server.bytesSent(), archive.size() + 1024);
}

TEST_F(ModelDownloadTest, AFileChangedBetweenTwoTriesIsFetchedFromZero)
{
    // The handler captures these by reference, so assigning them between the downloads changes
    // what the next request is served.
    std::string archive = archiveBytes(2 << 20, 4);
    std::string etag = "\"v1\"";
    int answered = 0;
    ArchiveServer server([&](const ArchiveServer::Request& request, ArchiveServer::Connection& connection) {
        ++answered;
        ArchiveServer::serveFile(request, connection, archive, etag, answered == 1 ? archive.size() / 2 : -1);
    });
    SoupModelDownload downloader(server.address(), log_, loopbackPolicy());
    ASSERT_EQ(download(downloader).failure, F::ClosedEarly);

    // Continuing here would join 1 MiB of the old file to the tail of the new one. The seeds
    // differ, so the comparison below would show it.
    archive = archiveBytes(3 << 20, 5);
    etag = "\"v2\"";
    const auto outcome = download(downloader);

    ASSERT_TRUE(outcome.archive) << outcome.message;
    EXPECT_TRUE(contents(*outcome.archive) == archive);
}

// Where a failing download is sent: an address, whatever answers there (or
// makes it fail) for as long as the row runs, and whether the download got
// as far as that.
struct FailingPlace {
    std::string address;
    // Owns the server or resolver without naming its type; shared_ptr<void> still runs the right
    // destructor. For the resolver that destructor matters, as it puts the process's default
    // resolver back when the row ends.
    std::shared_ptr<void> keep;
    // A place with nothing that could count a visit, such as a closed port, keeps this default and
    // passes the check.
    std::function<bool()> reached = [] { return true; };
};

FailingPlace answering(std::string response)
{
    auto server = std::make_shared<ArchiveServer>(
        [response](const ArchiveServer::Request&, ArchiveServer::Connection& connection) {
            connection.send(response);
        });
    // The server is held twice, by keep and by the function that asks for its request count, so
    // the question can be put at any time in the row.
    return {server->address(), server, [server] { return server->requests() > 0; }};
}

TEST_F(ModelDownloadTest, EachFailureEndsWithItsMessageAndNoFile)
{
    struct Case {
        const char* what;
        // A function rather than a ready place, because making one has effects: the failing
        // resolver takes over name lookups for the whole process, and must do so during its own
        // row only.
        std::function<FailingPlace()> place;
        F failure;
        std::string message;  // what the user reads, word for word
    };
    const std::string page = "<!DOCTYPE html><html><body>" + std::string(600, 'x') + "</body></html>";
    const Case cases[] = {
        {"404",
         [] { return answering("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nNot Found"); },
         F::NotFound, "下载服务器上没有这个模型（HTTP 404）。"},
        {"500",
         [] { return answering("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5\r\n\r\nOops!"); },
         F::ServerError, downloadFailureMessage(F::ServerError, 500)},
        {"an HTML page",
         [&] {
             return answering("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                              std::to_string(page.size()) + "\r\n\r\n" + page);
         },
         F::HtmlPage, downloadFailureMessage(F::HtmlPage)},
        {"nothing listening",
         [] { return FailingPlace{"http://127.0.0.1:" + std::to_string(closedPort()) + "/", nullptr}; },
         F::NoNetwork, "无法连接到模型的下载服务器：请检查网络连接。"},
        {"a name that does not resolve",
         [] {
             auto resolver = std::make_shared<test::FailingResolver>();
             return FailingPlace{"https://models.example/release/", resolver,
                                 [resolver] { return resolver->lookups() > 0; }};
         },
         F::NameNotFound, "找不到模型的下载服务器（域名无法解析）：请检查网络连接和代理设置。"},
        {"a certificate nobody vouches for",
         [] {
             // The connection reaches the server: the certificate is what fails.
             auto server = std::make_shared<test::UntrustedTlsServer>();
             // A handshake seen by the server tells a refused certificate from a connection that
             // never got there.
             return FailingPlace{server->address("/release/"), server, [server] { return server->handshakes() > 0; }};
         },
         F::TlsRefused, "与下载服务器的加密连接（TLS）失败：服务器的证书不可信，或连接被拦截。"},
    };
    // Each ends on its own, long before a stall would end it; under the
    // sanitizers a TLS handshake alone can take seconds.
    DownloadPolicy patient = loopbackPolicy();
    patient.stallAfter = std::chrono::seconds(15);
    for (const auto& c : cases) {
        // Declared before the downloader and so destroyed after it: the server or resolver is
        // there for as long as the downloader may use it.
        const FailingPlace place = c.place();
        SoupModelDownload downloader(place.address, log_, patient);
        const auto outcome = download(downloader);
        EXPECT_EQ(outcome.failure, c.failure) << c.what << ": " << outcome.message;
        EXPECT_EQ(outcome.message, c.message) << c.what;
        // Guards against a row that fails for another reason, before it got to the server or the
        // lookup it is about.
        EXPECT_TRUE(place.reached()) << c.what;
        EXPECT_FALSE(outcome.archive) << c.what;
        EXPECT_FALSE(fs::exists(files().partial())) << c.what;
        EXPECT_FALSE(fs::exists(files().record())) << c.what;
        EXPECT_FALSE(fs::exists(files().archive())) << c.what;
        // Catches leftovers under names the three checks above don't know, and gives the next row
        // an empty folder to start from.
        EXPECT_TRUE(fs::is_empty(modelFolder())) << c.what;
    }
}

TEST_F(ModelDownloadTest, AHostileServerEndsWithItsMessageAndBoundedDiskAndMemory)
{
    // One block of 65,536 bytes that begins as an archive, so the rows fail by what each is about
    // and not by the look of the first bytes.
    const std::string start = archiveBytes(64 * 1024, 6);
    using Connection = ArchiveServer::Connection;
    using Handler = std::function<void(const ArchiveServer::Request&, Connection&)>;
    struct Case {
        const char* what;
        Handler handler;
        std::uint64_t maxBytes;
        bool partialFirst;  // a partial file of 1000 bytes recorded as "v1", 5000 long
        // Empty means the download must succeed, as in the row whose server sends more than it
        // announced.
        std::optional<F> failure;
        std::uint64_t diskBound;  // bytes the download may leave
        bool readsBody;           // the failure comes from what the body brings
    };
    // The limit a policy has by default. The row announcing 10,000,000,000 bytes counts on being
    // above it; the endless body lowers it to 32 MiB so as to get there quickly.
    const std::uint64_t eightGiB = DownloadPolicy{}.maxBytes;
    const Case cases[] = {
        {"endless body",
         [&](const auto&, Connection& c) {
             // send() turns false once the client has gone, which is what ends this loop. 512
             // blocks make up the 32 MiB allowed, and the next one goes over; the file must then
             // be removed, hence a disk bound of 0.
             if (c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"))
                 while (c.send(start)) {
                 }
         },
         32 << 20, false, F::TooMuchData, 0, true},
        {"body longer than announced: the rest is never read",
         [&](const auto&, Connection& c) {
             // Of the 65,536 bytes sent, only the 1000 announced belong to the body. The download
             // succeeds and the archive may hold no more than those.
             c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
             c.send(start);
         },
         eightGiB, false, std::nullopt, 1000, true},
        {"wrong Content-Range",
         [&](const auto&, Connection& c) {
             // The client has 1000 bytes and asks for the rest, but the answer covers 0-4999. The
             // tag matches, so the range alone is wrong; appending that body would repeat the
             // start of the file at offset 1000.
             c.send("HTTP/1.1 206 Partial Content\r\nETag: \"v1\"\r\nContent-Range: bytes 0-4999/5000\r\n"
                    "Content-Length: 5000\r\n\r\n");
             c.send(start.substr(0, 5000));
         },
         eightGiB, true, F::BadContentRange, 0, false},
        {"redirect loop",
         [&](const auto&, Connection& c) { c.send("HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n"); },
         eightGiB, false, F::RedirectLoop, 0, false},
        {"redirect to plain HTTP elsewhere",
         [&](const auto&, Connection& c) {
             c.send("HTTP/1.1 302 Found\r\nLocation: http://models.example/a.tar.bz2\r\nContent-Length: 0\r\n\r\n");
         },
         eightGiB, false, F::InsecureAddress, 0, false},
        {"10 GB announced",
         [&](const auto&, Connection& c) {
             // The announced length alone must end this one: the disk bound is 0 and no body needs
             // to be read.
             c.send("HTTP/1.1 200 OK\r\nContent-Length: 10000000000\r\n\r\n");
             while (c.send(start)) {
             }
         },
         eightGiB, false, F::TooLarge, 0, false},
        {"a byte now and then",
         [&](const auto&, Connection& c) {
             // At a byte each 100 ms about ten arrive in the second the policy watches, far below
             // its 1024, so a connection that is never quite silent still counts as stalled. The
             // few bytes received may stay for a later try.
             c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nBZh");
             while (c.pause(100) && c.send("x")) {
             }
         },
         eightGiB, false, F::Stalled, 1024, true},
        {"no answer at all", [&](const auto&, Connection& c) { c.pause(20000); }, eightGiB, false, F::Stalled, 0,
         false},
    };
    for (const auto& c : cases) {
        // A server for each row, so the request count checked below is that row's own.
        ArchiveServer server(c.handler);
        DownloadPolicy policy = loopbackPolicy();
        policy.maxBytes = c.maxBytes;
        SoupModelDownload downloader(server.address(), log_, policy);
        if (c.partialFirst) {
            // dir_.write() takes paths from the temporary directory's root, so the absolute names
            // are made relative first.
            dir_.write(fs::relative(files().partial(), dir_.path()), start.substr(0, 1000));
            // The record has to fit this very download, with the address it will ask for and the
            // tag the server answers with, or the partial file would not be continued and the
            // range never checked.
            dir_.write(fs::relative(files().record(), dir_.path()),
                       PartialRecord{server.address("/") + kModel + ".tar.bz2", "\"v1\"", "", 5000}.serialize());
        }
        const auto started = std::chrono::steady_clock::now();
        const auto outcome = download(downloader);
        EXPECT_EQ(outcome.failure, c.failure) << c.what << ": " << outcome.message;
        if (c.failure) {
            EXPECT_EQ(outcome.message, downloadFailureMessage(*c.failure)) << c.what;
        }
        // The two are added because the bytes may be in either: a stalled download leaves a
        // partial file, the one that succeeds an archive.
        EXPECT_LE(sizeOr0(files().partial()) + sizeOr0(files().archive()), c.diskBound) << c.what;
        // However much the server sends, and however fast, the body is held
        // a block or two at a time.
        EXPECT_LE(downloader.mostBytesHeld(), SoupModelDownload::kMostHeld) << c.what;
        if (c.readsBody) {
            EXPECT_GT(downloader.mostBytesHeld(), 0u) << c.what;
        }
        // With a stall time of one second this leaves room for a slow machine, yet is far below
        // the 20 seconds the silent server waits: the client has to end the row by itself.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.what;
        // The first request plus one for each redirect allowed is the most a loop may cost.
        EXPECT_LE(server.requests(), policy.maxRedirects + 1) << c.what;
        // The rows share a folder, and a partial file left here would make the next row continue
        // it. Removing a file that isn't there is no error.
        fs::remove(files().partial());
        fs::remove(files().record());
        fs::remove(files().archive());
    }
}

TEST_F(ModelDownloadTest, AFullDiskEndsTheDownloadAndLeavesTheOldModel)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    // The disk holds 1 MiB and the archive is 2 MiB, so it cannot fit however it is sent.
    test::SmallDisk disk(dir_.path() / "disk", "1m");
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs: " << disk.why();
    const fs::path models = dir_.path() / "disk" / "zh-CN";
    fs::create_directories(models);
    // The temporary stream closes at the end of this statement, so the old model is on disk before
    // a download starts.
    std::ofstream(models / "tokens.txt") << "old model";
    const std::string archive = archiveBytes(2 << 20, 7);
    struct Case {
        bool announced;
        F failure;
    };
    // The same shortage found at two moments: with a length announced, it shows before anything is
    // written; without one, only when a write fails.
    for (const auto& c : {Case{true, F::NotEnoughSpace}, Case{false, F::DiskFull}}) {
        ArchiveServer server([&](const ArchiveServer::Request&, ArchiveServer::Connection& connection) {
            connection.send(c.announced ? "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(archive.size()) +
                                              "\r\n\r\n"
                                        : std::string("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"));
            connection.send(archive);
        });
        SoupModelDownload downloader(server.address(), log_, loopbackPolicy());
        std::optional<SoupModelDownload::Outcome> outcome;
        // Started by hand because the fixture's download() writes to the ordinary model folder,
        // not to the small disk.
        ASSERT_TRUE(downloader.start(kModel, models, {}, [&](const auto& o) { outcome = o; }));
        ASSERT_TRUE(rig::waitUntil([&] { return outcome.has_value(); }));
        EXPECT_EQ(outcome->failure, c.failure) << outcome->message;
        EXPECT_EQ(contents(models / "tokens.txt"), "old model");
        if (c.announced) {
            // The text sought means "only … left": the message tells the user how much space there
            // is.
            EXPECT_NE(outcome->message.find("只剩"), std::string::npos) << outcome->message;
            // Nothing of the announced archive may be kept, which also lets the second case start
            // from zero.
            EXPECT_EQ(sizeOr0(DownloadFiles(models, kModel).partial()), 0u);
        }
    }
}

TEST_F(ModelDownloadTest, AsksTheSizeBeforeTheDownload)
{
    const std::string archive = archiveBytes(1 << 20, 8);
    ArchiveServer server([&](const ArchiveServer::Request& request, ArchiveServer::Connection& connection) {
        if (request.path == "/moved/model-a.tar.bz2")
            connection.send("HTTP/1.1 302 Found\r\nLocation: /files/a\r\nContent-Length: 0\r\n\r\n");
        else if (request.path == "/files/a")
            ArchiveServer::serveFile(request, connection, archive, "\"v1\"");
        else
            connection.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    });
    // Two optionals in one: the outer is set once the callback has run, the inner is empty when
    // the server gives no size. With a single one, "unknown" would look like "not answered yet".
    std::optional<std::optional<std::uint64_t>> moved, unsized;
    // This base has no slash at its end, unlike "/release/" above; the path asked for gets exactly
    // one either way.
    SoupModelDownload viaRedirect(server.address("/moved"), log_, loopbackPolicy());
    viaRedirect.askSize(kModel, [&](std::optional<std::uint64_t> size) { moved = size; });
    ASSERT_TRUE(rig::waitUntil([&] { return moved.has_value(); }));
    // The size is that of the file behind the redirect, not the Content-Length of 0 that the 302
    // itself carries.
    EXPECT_EQ(*moved, archive.size());

    SoupModelDownload withoutLength(server.address("/other"), log_, loopbackPolicy());
    withoutLength.askSize(kModel, [&](std::optional<std::uint64_t> size) { unsized = size; });
    ASSERT_TRUE(rig::waitUntil([&] { return unsized.has_value(); }));
    EXPECT_EQ(*unsized, std::nullopt);
}

}  // namespace
}  // namespace qirelo
