/*
 * Makes the decisions of a resumable download without touching the network or the disk itself.
 * planRequest turns a saved PartialRecord and the size of the partial file into a range request,
 * and decideResponse turns the response head into a plan: write from an offset, start over, or
 * fail. BodyGuard then follows the body, with accept() for the pieces in order and finish() after
 * the last, checking both its length and that it begins like an archive. Failures are
 * DownloadFailure values, which other functions here turn into user messages or into whether the
 * partial file stays useful. TransferMeter derives speed and remaining time from samples.
 */
#include "speech/models/model_download.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace qirelo {

namespace {

// Decimal, so 1500000 bytes are shown as "1.5 MB".
constexpr std::uint64_t kMegabyte = 1000 * 1000;

std::string lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        // Changes ASCII letters alone, so the result does not depend on the locale; other bytes
        // pass through.
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return out;
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

std::optional<std::uint64_t> number(std::string_view text)
{
    std::uint64_t value = 0;
    if (text.empty())
        return std::nullopt;
    // from_chars takes no sign or leading space for an unsigned value and reports overflow.
    // Together with the test that the whole text was used, "12" is accepted, while "-1", "12 " and
    // "12a" give none.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::string megabytes(std::uint64_t bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / kMegabyte);
    return text;
}

bool strongEtag(std::string_view etag)
{
    // A "W/" prefix marks a weak tag, which does not promise identical bytes and so cannot vouch
    // for joining two parts of a file.
    return !etag.empty() && etag.substr(0, 2) != "W/";
}

// The validator If-Range carries, and that a continued response must match.
std::string validatorOf(const PartialRecord& record)
{
    return strongEtag(record.etag) ? record.etag : record.lastModified;
}

bool sameValidator(const PartialRecord& record, const ResponseHead& head)
{
    // Follows the same preference as validatorOf, so the response is held to the validator that
    // was sent. An empty date never matches; otherwise two missing dates would count as the same
    // file.
    if (strongEtag(record.etag))
        return head.etag == record.etag;
    return !record.lastModified.empty() && head.lastModified == record.lastModified;
}

BodyPlan failed(DownloadFailure failure)
{
    BodyPlan plan;
    plan.kind = BodyPlan::Kind::Fail;
    plan.failure = failure;
    return plan;
}

}  // namespace

std::string downloadFailureMessage(DownloadFailure failure, int status, std::string_view detail)
{
    // The status appears in the three HTTP messages and detail in the two about space and writing;
    // for other failures both are ignored.
    const std::string code = std::to_string(status);
    switch (failure) {
    case DownloadFailure::NoNetwork:
        return "无法连接到模型的下载服务器：请检查网络连接。";
    case DownloadFailure::NameNotFound:
        return "找不到模型的下载服务器（域名无法解析）：请检查网络连接和代理设置。";
    case DownloadFailure::TlsRefused:
        return "与下载服务器的加密连接（TLS）失败：服务器的证书不可信，或连接被拦截。";
    case DownloadFailure::NotFound:
        return "下载服务器上没有这个模型（HTTP " + code + "）。";
    case DownloadFailure::ServerError:
        return "下载服务器出错（HTTP " + code + "），请稍后再试。";
    case DownloadFailure::HttpStatus:
        return "下载服务器没有给出模型文件（HTTP " + code + "）。";
    case DownloadFailure::ClosedEarly:
        return "下载服务器提前断开了连接。已下载的部分会保留，再次下载时接着下载。";
    case DownloadFailure::Stalled:
        return "下载服务器长时间几乎没有发送数据，已停止下载。已下载的部分会保留，再次下载时接着下载。";
    case DownloadFailure::DiskFull:
        return "磁盘已满，无法保存下载的模型。请腾出空间后再试。";
    case DownloadFailure::NotEnoughSpace:
        return "磁盘空间不足：" + std::string(detail);
    case DownloadFailure::WriteFailed:
        return "无法保存下载的模型：" + std::string(detail);
    case DownloadFailure::TooLarge:
        return "下载服务器声明的文件超过 8 GiB，不可能是语音模型，已拒绝下载。";
    case DownloadFailure::TooMuchData:
        return "下载的数据已超过 8 GiB，不可能是语音模型，已停止下载。";
    case DownloadFailure::LongerThanAnnounced:
        return "下载服务器发送的数据比它声明的长度多，已停止下载。";
    case DownloadFailure::BadContentRange:
        return "下载服务器对续传请求的回答不正确（Content-Range 不符），已停止下载。";
    case DownloadFailure::RedirectLoop:
        return "下载地址跳转次数过多，已停止下载。";
    case DownloadFailure::InsecureAddress:
        return "下载地址不是加密的 HTTPS 地址（或跳转到了不加密的地址），已拒绝下载。";
    case DownloadFailure::HtmlPage:
        return "下载服务器返回的是一个网页，而不是模型压缩包。";
    case DownloadFailure::NotAnArchive:
        return "下载的文件不是模型压缩包。";
    case DownloadFailure::Cancelled:
        return "已取消下载";
    }
    return "下载失败";
}

bool keepsPartial(DownloadFailure failure)
{
    // The failures listed say nothing against the bytes already received, so a later try can
    // continue from them. One not listed, including a value added later, answers false.
    switch (failure) {
    case DownloadFailure::NoNetwork:
    case DownloadFailure::NameNotFound:
    case DownloadFailure::TlsRefused:
    case DownloadFailure::ServerError:
    case DownloadFailure::ClosedEarly:
    case DownloadFailure::Stalled:
    case DownloadFailure::DiskFull:
    case DownloadFailure::NotEnoughSpace:
    case DownloadFailure::WriteFailed:
    case DownloadFailure::Cancelled:
        return true;
    default:
        return false;
    }
}

std::string publishedArchiveAddress(std::string_view releaseAddress, std::string_view modelName)
{
    std::string address(releaseAddress);
    // Trailing slashes are removed before one is added, so a base with none, one or several gives
    // the same address.
    while (!address.empty() && address.back() == '/')
        address.pop_back();
    address += '/';
    address += modelName;
    address += ".tar.bz2";
    return address;
}

std::string addressHost(std::string_view address)
{
    const auto scheme = address.find("://");
    if (scheme == std::string_view::npos)
        return {};
    std::string_view rest = address.substr(scheme + 3);
    // The host part is cut off before looking for "@", since an "@" in the path or query would
    // otherwise be taken for the end of the user name. "u@Host:8080/x" after the scheme gives
    // "host".
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos)
        rest.remove_prefix(at + 1);
    // An IPv6 host has colons of its own, so it is taken up to its bracket and keeps both
    // brackets. Without a closing bracket, npos + 1 is 0 and the host comes out empty, which
    // addressAllowed refuses.
    if (!rest.empty() && rest.front() == '[')
        return lower(rest.substr(0, rest.find(']') + 1));
    return lower(rest.substr(0, rest.find(':')));
}

bool addressAllowed(std::string_view address, const DownloadPolicy& policy)
{
    const std::string scheme = lower(address.substr(0, address.find("://")));
    if (addressHost(address).empty())
        return false;
    if (scheme == "https")
        return true;
    if (scheme != "http")
        return false;
    // The host is compared in lower case and without its port, so the entries of plainHttpHosts
    // must be written that way to match.
    const std::string host = addressHost(address);
    return std::find(policy.plainHttpHosts.begin(), policy.plainHttpHosts.end(), host) !=
           policy.plainHttpHosts.end();
}

std::optional<DownloadFailure> checkRedirect(std::string_view target, int redirectsSoFar,
                                             const DownloadPolicy& policy)
{
    // The count excludes the redirect being judged: with maxRedirects at 5, five are followed and
    // the sixth is refused, whatever its target.
    if (redirectsSoFar >= policy.maxRedirects)
        return DownloadFailure::RedirectLoop;
    if (!addressAllowed(target, policy))
        return DownloadFailure::InsecureAddress;
    return std::nullopt;
}

std::string PartialRecord::serialize() const
{
    // One "key value" line per field, in the form parse() reads, so a value must not contain a
    // line break. Empty validators are left out and come back empty. A total of 0 stands for an
    // unknown length.
    std::string text = "address " + address + "\n";
    if (!etag.empty())
        text += "etag " + etag + "\n";
    if (!lastModified.empty())
        text += "last-modified " + lastModified + "\n";
    text += "total " + std::to_string(total) + "\n";
    return text;
}

std::optional<PartialRecord> PartialRecord::parse(std::string_view text)
{
    PartialRecord record;
    bool haveTotal = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // The split is at the first space, so a value may contain spaces, as dates do. Lines
        // without a space and unknown keys are skipped, and a repeated key keeps its last value.
        const auto space = line.find(' ');
        if (space == std::string_view::npos)
            continue;
        const std::string_view key = line.substr(0, space);
        const std::string_view value = line.substr(space + 1);
        if (key == "address")
            record.address = value;
        else if (key == "etag")
            record.etag = value;
        else if (key == "last-modified")
            record.lastModified = value;
        else if (key == "total") {
            const auto total = number(value);
            if (!total)
                return std::nullopt;
            record.total = *total;
            haveTotal = true;
        }
    }
    // The total is written last, so a record cut off before that line is refused instead of being
    // taken as one of unknown length.
    if (record.address.empty() || !haveTotal)
        return std::nullopt;
    return record;
}

RangeRequest planRequest(const std::optional<PartialRecord>& record, std::uint64_t partialBytes,
                         std::string_view address)
{
    // An empty request asks for the whole file. Continuing needs the same address, a known total
    // and a part strictly shorter than it: 400 of 1000 bytes asks from 400, while 1000 of 1000
    // starts again.
    if (!record || record->address != address || record->total == 0 || partialBytes == 0 ||
        partialBytes >= record->total)
        return {};
    const std::string validator = validatorOf(*record);
    // Without a validator nothing could show that the rest belongs to the same file, so the part
    // is not continued.
    if (validator.empty())
        return {};
    return {partialBytes, validator};
}

std::optional<ContentRange> parseContentRange(std::string_view value)
{
    value = trim(value);
    if (lower(value.substr(0, 6)) != "bytes ")
        return std::nullopt;
    value.remove_prefix(6);
    value = trim(value);
    const auto dash = value.find('-');
    const auto slash = value.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash)
        return std::nullopt;
    const auto first = number(value.substr(0, dash));
    const auto last = number(value.substr(dash + 1, slash - dash - 1));
    const auto total = number(value.substr(slash + 1));
    // The last position is inclusive and must stay below the total: "bytes 400-999/1000" passes,
    // "bytes 400-1000/1000" does not.
    if (!first || !last || !total || *first > *last || *last >= *total)
        return std::nullopt;
    return ContentRange{*first, *last, *total};
}

BodyPlan decideResponse(const RangeRequest& request, const std::optional<PartialRecord>& record,
                        const ResponseHead& head, std::string_view address, const DownloadPolicy& policy)
{
    PartialRecord fresh{std::string(address), head.etag, head.lastModified, 0};
    // A 200 brings the whole file even if a range was asked for, as when the validator no longer
    // matches. The plan therefore takes a fresh record and sets no offset. An unannounced length
    // is stored as 0, which planRequest will not resume.
    if (head.status == 200) {
        if (head.contentLength && *head.contentLength > policy.maxBytes)
            return failed(DownloadFailure::TooLarge);
        BodyPlan plan;
        plan.kind = BodyPlan::Kind::Write;
        plan.total = head.contentLength;
        fresh.total = head.contentLength.value_or(0);
        plan.record = fresh;
        return plan;
    }
    // The server cannot serve the range, but the whole file may still be there, so this is no
    // failure. A 416 to a request without a range falls through to the status failures below.
    if (head.status == 416 && request.from > 0) {
        BodyPlan plan;
        plan.kind = BodyPlan::Kind::StartOver;
        return plan;
    }
    if (head.status == 206) {
        if (request.from == 0 || !record)
            return failed(DownloadFailure::BadContentRange);
        const auto range = parseContentRange(head.contentRange);
        if (!range)
            return failed(DownloadFailure::BadContentRange);
        // Checked before the positions: a changed total or validator means another file, which
        // calls for a new start and not for an error.
        if (range->total != record->total || !sameValidator(*record, head)) {
            BodyPlan plan;
            plan.kind = BodyPlan::Kind::StartOver;
            return plan;
        }
        if (range->total > policy.maxBytes)
            return failed(DownloadFailure::TooLarge);
        // The range must begin where the partial file ends and run to the end of the archive.
        // Asked from 400 of 1000, the answer must be 400-999, and a stated content length must be
        // 600.
        if (range->first != request.from || range->last + 1 != range->total ||
            (head.contentLength && *head.contentLength != range->last - range->first + 1))
            return failed(DownloadFailure::BadContentRange);
        BodyPlan plan;
        plan.kind = BodyPlan::Kind::Write;
        plan.offset = request.from;
        plan.total = range->total;
        plan.record = *record;
        return plan;
    }
    // For example 404 gives NotFound, 503 ServerError and 403 HttpStatus.
    BodyPlan plan = failed(head.status == 404 || head.status == 410 ? DownloadFailure::NotFound
                           : head.status >= 500 && head.status < 600 ? DownloadFailure::ServerError
                                                                     : DownloadFailure::HttpStatus);
    return plan;
}

FileStart judgeFileStart(std::string_view first, bool whole)
{
    // An HTML page, perhaps after a byte order mark and white space.
    std::string_view text = first;
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\r' ||
                             text.front() == '\t'))
        text.remove_prefix(1);
    if (!text.empty() && text.front() == '<')
        return FileStart::Html;

    // The lengths are explicit because the xz magic ends in a zero byte, which a view made from a
    // plain literal would lose.
    constexpr std::string_view magics[] = {
        std::string_view("BZh", 3),
        std::string_view("\x1F\x8B", 2),
        std::string_view("\xFD" "7zXZ\0", 6),
        std::string_view("PK\x03\x04", 4),
        std::string_view("PK\x05\x06", 4),
    };
    for (const auto magic : magics)
        if (first.substr(0, magic.size()) == magic.substr(0, first.size()) && first.size() >= magic.size())
            return FileStart::Archive;
    // A plain tar says so in its header's magic at 257.
    constexpr std::size_t kTarMagicAt = 257;
    // From 262 bytes on, the tar field is complete and the answer is final. With 200 bytes and
    // more to come the result is TooShort, but Other if they are the whole file.
    if (first.size() >= kTarMagicAt + 5)
        return first.substr(kTarMagicAt, 5) == "ustar" ? FileStart::Archive : FileStart::Other;
    if (whole)
        return FileStart::Other;
    // A prefix of some magic, or too short for tar's: wait for more.
    return FileStart::TooShort;
}

// A continued body starts in the middle of the file, where no magic can be expected, so it counts
// as judged from the start.
BodyGuard::BodyGuard(std::uint64_t offset, std::optional<std::uint64_t> total, std::uint64_t maxBytes)
    : offset_(offset), total_(total), maxBytes_(maxBytes), judged_(offset > 0)
{
}

std::optional<DownloadFailure> BodyGuard::sniff(bool atEnd) const
{
    switch (judgeFileStart(head_, atEnd)) {
    // TooShort is no problem yet; accept() leaves judged_ false and looks again with the next
    // piece.
    case FileStart::Archive:
    case FileStart::TooShort:
        return std::nullopt;
    case FileStart::Html:
        return DownloadFailure::HtmlPage;
    case FileStart::Other:
        return DownloadFailure::NotAnArchive;
    }
    return std::nullopt;
}

std::optional<DownloadFailure> BodyGuard::accept(std::string_view piece)
{
    received_ += piece.size();
    // The piece is counted before it is judged. At offset 400 with 590 received and a total of
    // 1000, a piece of 20 makes 1010 and is refused.
    if (total_ && offset_ + received_ > *total_)
        return DownloadFailure::LongerThanAnnounced;
    if (offset_ + received_ > maxBytes_)
        return DownloadFailure::TooMuchData;
    if (!judged_) {
        constexpr std::size_t kEnough = 512;
        // Tops the head up to 512 bytes, enough for the tar field: with 500 held, a piece of 100
        // adds 12. min keeps the subtraction from wrapping.
        head_.append(piece.substr(0, kEnough - std::min(kEnough, head_.size())));
        if (const auto problem = sniff(false))
            return problem;
        judged_ = judgeFileStart(head_, false) == FileStart::Archive;
    }
    return std::nullopt;
}

std::optional<DownloadFailure> BodyGuard::finish() const
{
    // Length comes first, so a connection cut after a few bytes is reported as closed early and
    // not as a wrong kind of file.
    if (total_ && offset_ + received_ < *total_)
        return DownloadFailure::ClosedEarly;
    if (!judged_) {
        if (const auto problem = sniff(true))
            return problem;
        if (judgeFileStart(head_, true) != FileStart::Archive)
            return DownloadFailure::NotAnArchive;
    }
    return std::nullopt;
}

std::optional<std::string> spaceShortage(std::uint64_t available, std::uint64_t archiveTotal,
                                         std::uint64_t alreadyHave)
{
    const std::uint64_t rest = archiveTotal > alreadyHave ? archiveTotal - alreadyHave : 0;
    // The rest of the download plus one and a half times the archive for the unpacked model: 1000
    // MB with 400 already there needs 600 + 1000 + 500 = 2100 MB.
    const std::uint64_t needed = rest + archiveTotal + archiveTotal / 2;
    if (available >= needed)
        return std::nullopt;
    return "下载并安装这个模型约需 " + megabytes(needed) + " 可用空间（压缩包和解压后的模型），现在只剩 " +
           megabytes(available) + "。";
}

void TransferMeter::record(Clock::time_point at, std::uint64_t bytes)
{
    samples_.emplace_back(at, bytes);
    // The oldest sample goes once the second one is itself a full window old, so the span kept
    // does not shrink below the window. With a window of 10 s and samples at 0, 4, 8 and 15, the
    // one at 0 is dropped and the one at 4 stays. Samples must come in time order.
    while (samples_.size() > 2 && at - samples_[1].first >= window_)
        samples_.pop_front();
}

double TransferMeter::bytesPerSecond() const
{
    if (samples_.size() < 2)
        return 0;
    const auto& [from, fromBytes] = samples_.front();
    const auto& [to, toBytes] = samples_.back();
    const double seconds = std::chrono::duration<double>(to - from).count();
    // The byte count falls when a download starts over; the unsigned difference would then wrap to
    // a huge speed, so 0 stands for unknown.
    if (seconds <= 0 || toBytes < fromBytes)
        return 0;
    return static_cast<double>(toBytes - fromBytes) / seconds;
}

std::optional<std::chrono::seconds> TransferMeter::timeLeft(std::uint64_t done,
                                                            std::optional<std::uint64_t> total) const
{
    const double speed = bytesPerSecond();
    if (!total || speed <= 0 || done > *total)
        return std::nullopt;
    // Rounded up, so 10 MB left at 3 MB a second gives 4 seconds, not 3.
    return std::chrono::seconds(static_cast<std::int64_t>(std::ceil(static_cast<double>(*total - done) / speed)));
}

std::string TransferMeter::describe(std::uint64_t done, std::optional<std::uint64_t> total) const
{
    std::string text = megabytes(done);
    if (total)
        text += " / " + megabytes(*total);
    const double speed = bytesPerSecond();
    if (speed > 0) {
        char rate[32];
        std::snprintf(rate, sizeof rate, "%.1f MB/秒", speed / kMegabyte);
        text += "，";
        text += rate;
    }
    if (const auto left = timeLeft(done, total)) {
        const auto seconds = left->count();
        text += "，还需约 ";
        // 3725 seconds show as 1 hour 2 minutes, with the seconds dropped; 125 seconds show as 2
        // minutes 5 seconds.
        if (seconds >= 3600)
            text += std::to_string(seconds / 3600) + " 小时 " + std::to_string(seconds % 3600 / 60) + " 分";
        else if (seconds >= 60)
            text += std::to_string(seconds / 60) + " 分 " + std::to_string(seconds % 60) + " 秒";
        else
            text += std::to_string(seconds) + " 秒";
    }
    return text;
}

std::string approximateSize(std::optional<std::uint64_t> bytes)
{
    if (!bytes)
        return "大小未知";
    // Adding half a megabyte rounds to the nearest: 1500000 bytes give 2. 400000 bytes would give
    // 0 and are raised to 1.
    const auto mb = (*bytes + kMegabyte / 2) / kMegabyte;
    return "约 " + std::to_string(std::max<std::uint64_t>(mb, 1)) + " MB";
}

}  // namespace qirelo
