#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "speech/models/model_archive.h"

namespace qirelo {

// The rules of downloading a model archive, without the network: which
// addresses may be fetched, whether a partial file can be continued, what
// a response's head means for the file, when a body has gone wrong, and
// what the user reads for each failure. Everything here is a plain value
// or a pure function: callable from any thread.

// What the downloader puts up with. The defaults are the app's; a test may
// narrow the limits and allow plain HTTP for its loopback host.
struct DownloadPolicy {
    // No archive may be larger than the installer would unpack.
    std::uint64_t maxBytes = ArchiveLimits{}.maxTotalBytes;
    int maxRedirects = 10;
    // A transfer that brings fewer than `stallBytes` in `stallAfter` (a
    // server that trickles, or went silent) is given up.
    std::chrono::milliseconds stallAfter = std::chrono::seconds(30);
    std::uint64_t stallBytes = 16 * 1024;
    // Hosts that may be reached over plain HTTP. Empty for the app: every
    // address, and every redirect, must be HTTPS.
    std::vector<std::string> plainHttpHosts;
};

// Why a download ended without its archive.
enum class DownloadFailure {
    NoNetwork,
    NameNotFound,
    TlsRefused,
    NotFound,         // HTTP 404 or 410
    ServerError,      // HTTP 5xx
    HttpStatus,       // any other status that is not the archive
    ClosedEarly,      // the body ended before its announced length
    Stalled,
    DiskFull,
    NotEnoughSpace,   // found before the download started
    WriteFailed,
    TooLarge,         // announced over the limit
    TooMuchData,      // more arrived than the limit, with no length announced
    LongerThanAnnounced,
    BadContentRange,
    RedirectLoop,
    InsecureAddress,  // an address or a redirect that is not HTTPS
    HtmlPage,
    NotAnArchive,
    Cancelled,
};

// The one message the user reads for a failure, in Simplified Chinese.
// `status` is the HTTP status where there was one; `detail` what the system
// said (a write error), or the space figures for NotEnoughSpace.
std::string downloadFailureMessage(DownloadFailure failure, int status = 0, std::string_view detail = {});

// Whether the failure leaves a partial file worth continuing.
bool keepsPartial(DownloadFailure failure);

// The address of a published model's archive under a release address.
std::string publishedArchiveAddress(std::string_view releaseAddress, std::string_view modelName);

// The host of an absolute http(s) address, lower case; empty if it has none.
std::string addressHost(std::string_view address);

// Whether the policy lets the downloader fetch this absolute address:
// HTTPS always, plain HTTP only to the hosts it names.
bool addressAllowed(std::string_view address, const DownloadPolicy& policy);

// Whether a redirect to `target` (absolute) may be followed after
// `redirectsSoFar` others; the failure if not.
std::optional<DownloadFailure> checkRedirect(std::string_view target, int redirectsSoFar,
                                             const DownloadPolicy& policy);

// What a partial file's sidecar remembers of the response that started it:
// the address, the validator and the whole length.
struct PartialRecord {
    std::string address;
    std::string etag;          // as the server sent it, quotes included
    std::string lastModified;  // as the server sent it
    std::uint64_t total = 0;   // 0: not announced

    // One "key value" line each; parse() takes what it knows and gives
    // nothing back for text that is not a record.
    std::string serialize() const;
    static std::optional<PartialRecord> parse(std::string_view text);
    bool operator==(const PartialRecord&) const = default;
};

// The request to send: from zero, or the rest of a partial file with the
// validator it must still match (If-Range).
struct RangeRequest {
    std::uint64_t from = 0;  // 0: the whole archive, no Range header
    std::string ifRange;
};

// Continues a partial file of `partialBytes` only when its record is for
// the same address, knows the whole length and has a validator (a strong
// ETag, else Last-Modified), and the file is shorter than the whole.
RangeRequest planRequest(const std::optional<PartialRecord>& record, std::uint64_t partialBytes,
                         std::string_view address);

// The parts of a response's head that decide what happens to the file.
struct ResponseHead {
    int status = 0;
    std::optional<std::uint64_t> contentLength;
    std::string contentRange;
    std::string etag;
    std::string lastModified;
};

// A parsed "bytes first-last/total" Content-Range.
struct ContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t total = 0;
};
std::optional<ContentRange> parseContentRange(std::string_view value);

// What to do with a response's body.
struct BodyPlan {
    enum class Kind {
        Write,      // write the body at `offset` (truncating the file there)
        StartOver,  // drop the partial file and ask again for the whole
        Fail,
    };
    Kind kind = Kind::Fail;
    std::uint64_t offset = 0;
    std::optional<std::uint64_t> total;  // the whole archive's length, when known
    PartialRecord record;                // what the sidecar should now hold
    DownloadFailure failure = DownloadFailure::HttpStatus;
};

// Decides on a response (not a redirect) to `request` for `address`.
// A 200 writes from zero. A 206 continues only when its Content-Range
// starts where the file ends, runs to the end, and its total and validator
// are those of the record; a changed file (another total or validator) and
// a 416 start over; anything else about the range is refused.
BodyPlan decideResponse(const RangeRequest& request, const std::optional<PartialRecord>& record,
                        const ResponseHead& head, std::string_view address, const DownloadPolicy& policy);

// Watches a body as it arrives: its first bytes must begin an archive, and
// it may bring neither more than its announced length nor more than the
// limit. The first bytes are only looked at when the body starts the file.
class BodyGuard {
public:
    BodyGuard(std::uint64_t offset, std::optional<std::uint64_t> total, std::uint64_t maxBytes);

    // The next piece of the body; the failure once it goes wrong.
    std::optional<DownloadFailure> accept(std::string_view piece);
    // The body ended; the failure if the archive is not whole.
    std::optional<DownloadFailure> finish() const;

    std::uint64_t fileBytes() const { return offset_ + received_; }
    std::uint64_t received() const { return received_; }

private:
    std::optional<DownloadFailure> sniff(bool atEnd) const;

    std::uint64_t offset_;
    std::optional<std::uint64_t> total_;
    std::uint64_t maxBytes_;
    std::uint64_t received_ = 0;
    std::string head_;  // the file's first bytes, until they are judged
    bool judged_;
};

// Whether the first bytes of a file are those of an archive the installer
// reads (bzip2, gzip, xz, zip; tar by its header), of an HTML page, or not
// known yet.
enum class FileStart { Archive, Html, Other, TooShort };
FileStart judgeFileStart(std::string_view first, bool whole);

// The free space a download needs: what is left of the archive, and the
// model unpacked beside it (estimated as one and a half times the archive,
// more than the published models take). Empty if `available` is enough,
// else the message.
std::optional<std::string> spaceShortage(std::uint64_t available, std::uint64_t archiveTotal,
                                         std::uint64_t alreadyHave);

// Speed and time left, from the bytes seen over the last few seconds.
class TransferMeter {
public:
    using Clock = std::chrono::steady_clock;
    explicit TransferMeter(std::chrono::milliseconds window = std::chrono::seconds(5)) : window_(window) {}

    void record(Clock::time_point at, std::uint64_t bytes);
    // Bytes a second; 0 before two samples.
    double bytesPerSecond() const;
    // Empty when there is no speed or no total.
    std::optional<std::chrono::seconds> timeLeft(std::uint64_t done, std::optional<std::uint64_t> total) const;
    // "12.3 MB / 345.6 MB，2.1 MB/秒，还需约 2 分 40 秒"
    std::string describe(std::uint64_t done, std::optional<std::uint64_t> total) const;

private:
    std::chrono::milliseconds window_;
    std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;
};

// "约 N MB" for a size asked from the server, "大小未知" without one.
std::string approximateSize(std::optional<std::uint64_t> bytes);

}  // namespace qirelo
