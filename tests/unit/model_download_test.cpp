/*
 * Tests the rules of a model download without a network: which addresses and redirects are
 * allowed, whether a partial file can be continued, what a response means for that file, and
 * whether the arriving bytes look like an archive. The data follows the order of a real download:
 * a PartialRecord leads to a RangeRequest, the response head to a BodyPlan, and the body goes
 * piece by piece through a BodyGuard. Around these stand the checks of disk space, progress text,
 * failure messages, removal of old files and the choice of a recommended model. Most tests are
 * tables whose first column names the case in a failure.
 */
#include <gtest/gtest.h>

#include <set>

#include "speech/models/download_files.h"
#include "speech/models/model_download.h"
#include "speech/models/published_models.h"
#include "unit/temp_dir.h"

namespace qirelo {
namespace {

namespace fs = std::filesystem;
using Kind = BodyPlan::Kind;
using F = DownloadFailure;

constexpr std::string_view kAddress = "https://models.example/release/model.tar.bz2";

// Starts with ten bytes of a bzip2 header and pads with 'x' to the given size. It is no valid
// archive beyond that, which is enough for a guard that judges the start. A size under 10 would
// cut the header itself.
std::string bzip2Start(std::size_t size)
{
    std::string body = "BZh91AY&SY";
    body.resize(size, 'x');
    return body;
}

TEST(ModelDownloadAddresses, OnlyHttpsUnlessThePolicyNamesTheHost)
{
    // Each address is tried under two policies: the default one, and this one, which allows plain
    // http to a single host.
    DownloadPolicy loopback;
    loopback.plainHttpHosts = {"127.0.0.1"};
    struct Case {
        std::string_view address;
        bool app;
        bool test;
    };
    const Case cases[] = {
        {"https://github.com/a.tar.bz2", true, true},
        {"HTTPS://GitHub.com/a", true, true},
        {"http://github.com/a.tar.bz2", false, false},
        {"http://127.0.0.1:8080/a", false, true},
        {"http://user@127.0.0.1/a", false, true},
        {"http://127.0.0.2/a", false, false},
        {"ftp://127.0.0.1/a", false, false},
        {"https:///nohost", false, false},
        {"not an address", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(addressAllowed(c.address, DownloadPolicy{}), c.app) << c.address;
        EXPECT_EQ(addressAllowed(c.address, loopback), c.test) << c.address;
    }
    EXPECT_EQ(publishedArchiveAddress("https://h/rel/", "m-1"), "https://h/rel/m-1.tar.bz2");
}

TEST(ModelDownloadAddresses, RedirectsStopAtTheLimitAndNeverLeaveHttps)
{
    DownloadPolicy policy;
    // With a limit of 3, counts 0 and 2 pass and 3 is refused. The last line has a count of 0, so
    // only its scheme can be the reason.
    policy.maxRedirects = 3;
    EXPECT_EQ(checkRedirect("https://cdn.example/a", 0, policy), std::nullopt);
    EXPECT_EQ(checkRedirect("https://cdn.example/a", 2, policy), std::nullopt);
    EXPECT_EQ(checkRedirect("https://cdn.example/a", 3, policy), F::RedirectLoop);
    EXPECT_EQ(checkRedirect("http://cdn.example/a", 0, policy), F::InsecureAddress);
}

TEST(ModelDownloadRecord, RoundTripsAndRefusesWhatIsNotARecord)
{
    // The etag keeps its quotes and the date its spaces and comma, so the written form must carry
    // values with such characters unchanged.
    const PartialRecord record{"https://h/a.tar.bz2", "\"abc\"", "Tue, 09 Jul 2024 10:00:00 GMT", 123456};
    EXPECT_EQ(PartialRecord::parse(record.serialize()), record);
    // An unknown key is skipped, so a record with additional lines can still be read. Address and
    // total are both required, and a total with a sign or trailing letters makes the whole record
    // invalid.
    EXPECT_EQ(PartialRecord::parse("address https://h/a\ntotal 5\nfuture-key x\n")->total, 5u);
    for (const std::string_view bad : {"", "garbage", "address https://h/a\n", "address x\ntotal -1\n",
                                       "total 5\n", "address x\ntotal 5z\n"})
        EXPECT_EQ(PartialRecord::parse(bad), std::nullopt) << bad;
}

TEST(ModelDownloadPlan, ContinuesOnlyAPartialFileItCanValidate)
{
    const PartialRecord withEtag{std::string(kAddress), "\"v1\"", "Mon", 1000};
    const PartialRecord weakEtagOnly{std::string(kAddress), "W/\"v1\"", "", 1000};
    const PartialRecord weakWithDate{std::string(kAddress), "W/\"v1\"", "Mon", 1000};
    const PartialRecord noTotal{std::string(kAddress), "\"v1\"", "", 0};
    const PartialRecord otherAddress{"https://elsewhere/x", "\"v1\"", "", 1000};
    struct Case {
        const char* what;
        std::optional<PartialRecord> record;
        std::uint64_t bytes;
        std::uint64_t from;
        std::string ifRange;
    };
    // A request continues at the file's length only if the record is for the same address, the
    // total is known, the file is neither empty nor already at or past that total, and there is a
    // validator for If-Range. A weak etag (W/) can't serve there, since it doesn't promise
    // identical bytes, so the date takes its place if there is one. In all other cases the request
    // starts at 0 with no If-Range.
    const Case cases[] = {
        {"no record", std::nullopt, 500, 0, ""},
        {"strong etag", withEtag, 500, 500, "\"v1\""},
        {"weak etag, no date", weakEtagOnly, 500, 0, ""},
        {"weak etag, date", weakWithDate, 500, 500, "Mon"},
        {"length unknown", noTotal, 500, 0, ""},
        {"other address", otherAddress, 500, 0, ""},
        {"empty file", withEtag, 0, 0, ""},
        {"already whole", withEtag, 1000, 0, ""},
        {"longer than whole", withEtag, 1500, 0, ""},
    };
    for (const auto& c : cases) {
        const auto request = planRequest(c.record, c.bytes, kAddress);
        EXPECT_EQ(request.from, c.from) << c.what;
        EXPECT_EQ(request.ifRange, c.ifRange) << c.what;
    }
}

TEST(ModelDownloadResponse, DecidesWhatHappensToTheFile)
{
    DownloadPolicy policy;
    policy.maxBytes = 1 << 20;
    const PartialRecord record{std::string(kAddress), "\"v1\"", "", 1000};
    const RangeRequest whole{};
    // Stands for 400 bytes already on disk of the 1000 in the record, so the one fitting answer is
    // "bytes 400-999/1000" with a length of 600.
    const RangeRequest rest{400, "\"v1\""};
    struct Case {
        const char* what;
        RangeRequest request;
        ResponseHead head;
        Kind kind;
        std::uint64_t offset;
        std::optional<F> failure;
    };
    // A 200 is written from offset 0 even if a range was asked for, since it carries the whole
    // file. A 206 is appended at 400 only if its range starts there, runs to the last byte and
    // agrees with the length. A different etag or total means that the file changed, so the
    // download starts over instead of failing, as it does after a 416. The changed-validator row
    // also has a new total of 1200.
    const Case cases[] = {
        {"whole", whole, {200, 1000, "", "\"v1\"", ""}, Kind::Write, 0, {}},
        {"whole without length", whole, {200, std::nullopt, "", "", ""}, Kind::Write, 0, {}},
        {"server ignores the range", rest, {200, 1000, "", "\"v1\"", ""}, Kind::Write, 0, {}},
        {"continued", rest, {206, 600, "bytes 400-999/1000", "\"v1\"", ""}, Kind::Write, 400, {}},
        {"file changed: validator", rest, {206, 600, "bytes 400-999/1200", "\"v2\"", ""}, Kind::StartOver, 0, {}},
        {"file changed: length", rest, {206, 600, "bytes 400-1199/1200", "\"v1\"", ""}, Kind::StartOver, 0, {}},
        {"range not satisfiable", rest, {416, 0, "bytes */1000", "", ""}, Kind::StartOver, 0, {}},
        {"range from elsewhere", rest, {206, 500, "bytes 500-999/1000", "\"v1\"", ""}, Kind::Fail, 0,
         F::BadContentRange},
        {"range stops short", rest, {206, 100, "bytes 400-499/1000", "\"v1\"", ""}, Kind::Fail, 0,
         F::BadContentRange},
        {"length disagrees with range", rest, {206, 999, "bytes 400-999/1000", "\"v1\"", ""}, Kind::Fail, 0,
         F::BadContentRange},
        {"range is garbage", rest, {206, 600, "bytes 999-400/1000", "\"v1\"", ""}, Kind::Fail, 0,
         F::BadContentRange},
        {"206 unasked", whole, {206, 600, "bytes 400-999/1000", "\"v1\"", ""}, Kind::Fail, 0, F::BadContentRange},
        {"announced too large", whole, {200, 10'000'000'000ull, "", "", ""}, Kind::Fail, 0, F::TooLarge},
        {"404", whole, {404, 9, "", "", ""}, Kind::Fail, 0, F::NotFound},
        {"410", whole, {410, 9, "", "", ""}, Kind::Fail, 0, F::NotFound},
        {"500", whole, {500, 9, "", "", ""}, Kind::Fail, 0, F::ServerError},
        {"503", rest, {503, 9, "", "", ""}, Kind::Fail, 0, F::ServerError},
        {"403", whole, {403, 9, "", "", ""}, Kind::Fail, 0, F::HttpStatus},
        {"204", whole, {204, 0, "", "", ""}, Kind::Fail, 0, F::HttpStatus},
    };
    for (const auto& c : cases) {
        const auto plan = decideResponse(c.request, record, c.head, kAddress, policy);
        EXPECT_EQ(plan.kind, c.kind) << c.what;
        if (plan.kind == Kind::Write) {
            EXPECT_EQ(plan.offset, c.offset) << c.what;
            // For a 206 the total is that of the whole file, from Content-Range, not the 600 bytes
            // of this response. For a 200 it is the announced length, and it stays empty if none
            // was given.
            EXPECT_EQ(plan.total, c.head.status == 206 ? std::optional<std::uint64_t>(1000) : c.head.contentLength)
                << c.what;
            EXPECT_EQ(plan.record.address, kAddress) << c.what;
        }
        // Rows without a failure leave plan.failure unchecked, as it only has meaning with
        // Kind::Fail.
        if (c.failure) {
            EXPECT_EQ(plan.failure, *c.failure) << c.what;
        }
    }
}

TEST(ModelDownloadResponse, AFreshResponseIsRecordedForTheNextTry)
{
    // No request range and no record: a first download. What the head says about the file has to
    // end up in the record, since the next try has nothing else to go by.
    const auto plan = decideResponse({}, std::nullopt, {200, 5000, "", "\"abc\"", "Tue"}, kAddress, {});
    EXPECT_EQ(plan.record, (PartialRecord{std::string(kAddress), "\"abc\"", "Tue", 5000}));
    // That record lets the next try continue.
    EXPECT_EQ(planRequest(plan.record, 1200, kAddress).from, 1200u);
}

TEST(ModelDownloadBody, JudgesTheBodyAsItArrives)
{
    // A byte order mark and spaces come before the doctype, so the page is only found if both are
    // skipped.
    const std::string html = "\xEF\xBB\xBF  <!DOCTYPE html><html><body>Not here</body></html>";
    // A tar has its mark at byte 257 and zeros at the front here, so the first few bytes can't
    // settle the question.
    std::string tar(600, '\0');
    tar.replace(257, 5, "ustar");
    struct Case {
        const char* what;
        std::uint64_t offset;
        std::optional<std::uint64_t> total;
        std::vector<std::string> pieces;
        std::optional<F> duringBody;
        std::optional<F> atEnd;
    };
    // The pieces are added up: 60 + 40 meets the announced 100, 80 + 30 goes over it, and 900 +
    // 200 goes over the limit of 1000. Nine bytes of text are too few to judge and are refused
    // only at the end, while 400 are refused on arrival. The xz start is given with its length,
    // 10, because it contains a zero byte, and its literal is split so that the 7 isn't read as
    // part of the hex escape.
    const Case cases[] = {
        {"whole bzip2", 0, 100, {bzip2Start(60), std::string(40, 'y')}, {}, {}},
        {"magic split over pieces", 0, 100, {"B", "Z", "h9", std::string(96, 'y')}, {}, {}},
        {"gzip", 0, std::nullopt, {std::string("\x1F\x8B\x08") + std::string(50, 'z')}, {}, {}},
        {"xz", 0, std::nullopt, {std::string("\xFD" "7zXZ\0rest", 10)}, {}, {}},
        {"zip", 0, std::nullopt, {std::string("PK\x03\x04rest")}, {}, {}},
        {"tar", 0, 600, {tar}, {}, {}},
        {"html page", 0, std::nullopt, {html}, F::HtmlPage, {}},
        {"short text", 0, std::nullopt, {"Not Found"}, {}, F::NotAnArchive},
        {"long text", 0, std::nullopt, {std::string(400, 'a')}, F::NotAnArchive, {}},
        {"empty", 0, std::nullopt, {}, {}, F::NotAnArchive},
        {"closed early", 0, 1000, {bzip2Start(300)}, {}, F::ClosedEarly},
        {"continued closed early", 400, 1000, {std::string(100, 'y')}, {}, F::ClosedEarly},
        {"continued needs no magic", 400, 1000, {std::string(600, 'y')}, {}, {}},
        {"longer than announced", 0, 100, {bzip2Start(80), std::string(30, 'y')}, F::LongerThanAnnounced, {}},
        {"over the limit, no length", 0, std::nullopt, {bzip2Start(900), std::string(200, 'y')}, F::TooMuchData,
         {}},
    };
    for (const auto& c : cases) {
        // The offset counts towards the total: 400 + 600 completes 1000, and 400 + 100 is closed
        // early. A body that continues a file begins in the middle of the archive, so its start
        // isn't examined.
        BodyGuard guard(c.offset, c.total, 1000);
        std::optional<F> problem;
        for (const auto& piece : c.pieces)
            if (!problem)
                problem = guard.accept(piece);
        EXPECT_EQ(problem, c.duringBody) << c.what;
        // finish() is asked only if no piece was refused, so a row expects a failure in one of the
        // two columns at most.
        if (!problem) {
            EXPECT_EQ(guard.finish(), c.atEnd) << c.what;
        }
    }
}

TEST(ModelDownloadSpace, NeedsTheRestOfTheArchiveAndTheModelUnpacked)
{
    // Decimal megabytes, as in the messages.
    constexpr std::uint64_t mb = 1000 * 1000;
    // 200 MB archive: 200 to download, about 300 unpacked.
    EXPECT_EQ(spaceShortage(500 * mb, 200 * mb, 0), std::nullopt);
    // ASSERT, because the next two lines dereference the result.
    ASSERT_TRUE(spaceShortage(499 * mb, 200 * mb, 0));
    EXPECT_NE(spaceShortage(499 * mb, 200 * mb, 0)->find("500.0 MB"), std::string::npos);
    EXPECT_NE(spaceShortage(499 * mb, 200 * mb, 0)->find("499.0 MB"), std::string::npos);
    // Half already here: a hundred less.
    EXPECT_EQ(spaceShortage(400 * mb, 200 * mb, 100 * mb), std::nullopt);
}

TEST(ModelDownloadProgress, SpeedAndTimeLeftOverTheLastSeconds)
{
    using namespace std::chrono_literals;
    // Only samples from about the last five seconds count towards the speed. The time is passed in
    // with each sample, so the test needs no sleep.
    TransferMeter meter(5s);
    const TransferMeter::Clock::time_point t0{};
    EXPECT_EQ(meter.bytesPerSecond(), 0);
    // Without samples there is no speed, and the text stops after the sizes.
    EXPECT_EQ(meter.describe(1'500'000, 3'000'000), "1.5 MB / 3.0 MB");
    meter.record(t0, 0);
    meter.record(t0 + 2s, 4'000'000);
    EXPECT_DOUBLE_EQ(meter.bytesPerSecond(), 2'000'000);
    // 246 MB remain at 2 MB/s, which gives 123 s, shown below as 2 minutes 3 seconds. Without a
    // total there is no time left to tell.
    EXPECT_EQ(meter.timeLeft(4'000'000, 250'000'000), std::chrono::seconds(123));
    EXPECT_EQ(meter.timeLeft(4'000'000, std::nullopt), std::nullopt);
    EXPECT_EQ(meter.describe(4'000'000, 250'000'000), "4.0 MB / 250.0 MB，2.0 MB/秒，还需约 2 分 3 秒");
    // The fast start falls out of the window: from 2 s to 12 s, 2 MB.
    meter.record(t0 + 8s, 5'000'000);
    meter.record(t0 + 12s, 6'000'000);
    // The window starts at 7 s, between two samples, and the one before it, at 2 s, is the base: 6
    // - 4 = 2 MB in 10 s. Counting from the sample at 8 s would give 250,000 instead.
    EXPECT_DOUBLE_EQ(meter.bytesPerSecond(), 200'000);

    EXPECT_EQ(approximateSize(std::nullopt), "大小未知");
    // Rounded to whole megabytes, but never down to 0: 1000 bytes still show as 1 MB.
    EXPECT_EQ(approximateSize(243'700'000), "约 244 MB");
    EXPECT_EQ(approximateSize(1000), "约 1 MB");
}

TEST(ModelDownloadMessages, EachCauseHasItsOwnMessage)
{
    // Kept by hand: a cause added to the enum is tested only once it is listed here.
    const F all[] = {F::NoNetwork, F::NameNotFound, F::TlsRefused, F::NotFound, F::ServerError, F::HttpStatus,
                     F::ClosedEarly, F::Stalled, F::DiskFull, F::NotEnoughSpace, F::WriteFailed, F::TooLarge,
                     F::TooMuchData, F::LongerThanAnnounced, F::BadContentRange, F::RedirectLoop,
                     F::InsecureAddress, F::HtmlPage, F::NotAnArchive, F::Cancelled};
    std::set<std::string> seen;
    // Status and detail are the same for each cause, so the texts can differ only through the
    // cause. insert() reports a text that was already seen.
    for (const auto failure : all)
        EXPECT_TRUE(seen.insert(downloadFailureMessage(failure, 0, "x")).second) << static_cast<int>(failure);
    EXPECT_NE(downloadFailureMessage(F::NotFound, 404).find("404"), std::string::npos);
    EXPECT_NE(downloadFailureMessage(F::ServerError, 502).find("502"), std::string::npos);
}

TEST(ModelDownloadFiles, StaleDownloadsGoAfterTheirLifetime)
{
    test::TempDir dir;
    // The download files lie beside the locale's folder, not in it, and carry its name, so a model
    // can be replaced without touching them.
    const fs::path models = dir.path() / "zh-CN";
    fs::create_directories(models);
    const DownloadFiles fresh(models, "fresh");
    const DownloadFiles old(models, "old");
    EXPECT_EQ(fresh.partial().parent_path(), dir.path());
    EXPECT_EQ(fresh.archive().filename(), ".zh-CN.download-fresh.tar.bz2");
    const auto now = fs::file_time_type::clock::now();
    // Written by file name alone, which puts them in the parent folder, where DownloadFiles
    // expects them.
    for (const auto& file : {fresh.partial(), fresh.record(), old.partial(), old.record(), old.archive()}) {
        dir.write(file.filename(), "x");
    }
    dir.write("unrelated.part", "x");
    dir.write("zh-CN/tokens.txt", "x");
    // Fifteen days is past the lifetime. The unrelated file is aged as well, so only its name can
    // save it, and old.archive() is left new, to show that a finished archive goes whatever its
    // age.
    for (const auto& file : {old.partial(), old.record(), dir.path() / "unrelated.part"})
        fs::last_write_time(file, now - std::chrono::hours(24 * 15));

    removeStaleDownloads(models, now);

    EXPECT_TRUE(fs::exists(fresh.partial()));
    EXPECT_TRUE(fs::exists(fresh.record()));
    EXPECT_FALSE(fs::exists(old.partial()));
    EXPECT_FALSE(fs::exists(old.record()));
    EXPECT_FALSE(fs::exists(old.archive()));  // a whole archive is never left behind
    EXPECT_TRUE(fs::exists(dir.path() / "unrelated.part"));
    EXPECT_TRUE(fs::exists(models / "tokens.txt"));
}

}  // namespace
}  // namespace qirelo

namespace qirelo {
namespace {

// The result is an index into the sizes, in the order they are given, and not the largest or
// smallest that fits. An unknown size or a zero is skipped, and if nothing fits there is no
// recommendation.
TEST(PublishedModels, TheRecommendedOneIsTheFirstThatFitsTheLimit)
{
    using Sizes = std::vector<std::optional<std::uint64_t>>;
    constexpr std::uint64_t mb = 1000 * 1000;
    struct Case {
        const char* what;
        Sizes sizes;
        std::optional<std::size_t> recommended;
    };
    // The rows need a limit of at least 300 MB and below 900 MB. The exact edge is tested through
    // the constant itself, with one byte above it refused.
    const Case cases[] = {
        {"nothing known yet", {std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
        {"the first fits", {200 * mb, 100 * mb, 50 * mb}, 0},
        {"the first is too large", {1000 * mb, 300 * mb, 50 * mb}, 1},
        {"exactly the limit fits", {kRecommendedDownloadLimit + 1, kRecommendedDownloadLimit}, 1},
        {"an unknown size is passed over", {std::nullopt, 300 * mb}, 1},
        {"a zero length is no size", {0, 300 * mb}, 1},
        {"none fits", {2000 * mb, 900 * mb}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(recommendedModel(c.sizes), c.recommended) << c.what;
}

}  // namespace
}  // namespace qirelo
