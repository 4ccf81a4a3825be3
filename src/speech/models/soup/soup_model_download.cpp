/*
 * Downloads a model archive with libsoup on the main loop, into a partial file that takes its
 * final name once whole, and asks for archive sizes by HEAD requests. A Transfer sends the
 * request, follows redirects itself, lets decideResponse() choose between writing, starting over
 * and failing, then moves the body through a ring buffer into the file. Pending GLib calls hold a
 * shared_ptr to their object, so callbacks can arrive after the outcome and have to look at
 * finished_. A Transfer ends through finish(), which stops the timers and reports at most once.
 */
#include "speech/models/soup/soup_model_download.h"

#include <algorithm>
#include <fstream>
#include <system_error>

#include <libsoup/soup.h>

#include "base/guarded.h"
#include "glib/gobject_ptr.h"
#include "speech/models/download_files.h"

namespace qirelo {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kReadBlock = SoupModelDownload::kReadBlock;
constexpr std::uint64_t kWriteBlock = SoupModelDownload::kWriteBlock;
constexpr std::uint64_t kRing = SoupModelDownload::kMostHeld;
// Below the toolkit's input and drawing: a fast transfer takes the time the
// window leaves.
constexpr int kIoPriority = G_PRIORITY_DEFAULT_IDLE;
constexpr std::uintmax_t kMaxRecordBytes = 4096;
constexpr auto kProgressEvery = std::chrono::milliseconds(100);

// What the user reads for a GLib or libsoup error.
DownloadFailure failureOf(const GError* error, bool stalled)
{
    if (!error)
        return DownloadFailure::NoNetwork;
    // A user's cancel and a stall both end the pending calls through the same GCancellable, so
    // GLib gives one code for both and only the flag tells them apart.
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        return stalled ? DownloadFailure::Stalled : DownloadFailure::Cancelled;
    if (error->domain == G_RESOLVER_ERROR || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_HOST_NOT_FOUND))
        return DownloadFailure::NameNotFound;
    if (error->domain == G_TLS_ERROR)
        return DownloadFailure::TlsRefused;
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NO_SPACE))
        return DownloadFailure::DiskFull;
    // Whatever libsoup reports in its session domain is taken for a connection that broke off, the
    // same as a body that ended too soon.
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT) ||
        g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED) ||
        g_error_matches(error, G_IO_ERROR, G_IO_ERROR_BROKEN_PIPE) || error->domain == SOUP_SESSION_ERROR)
        return DownloadFailure::ClosedEarly;
    return DownloadFailure::NoNetwork;
}

std::optional<PartialRecord> readRecord(const fs::path& file)
{
    std::error_code ec;
    // A link is not accepted as a sidecar, and an oversized file is not even opened. On an error
    // file_size returns the largest value there is, so the size test refuses that case too.
    if (!fs::is_regular_file(fs::symlink_status(file, ec)) || fs::file_size(file, ec) > kMaxRecordBytes || ec)
        return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    std::string text(kMaxRecordBytes, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return PartialRecord::parse(text);
}

std::uint64_t partialSize(const fs::path& file)
{
    std::error_code ec;
    // A missing file, a link and a failed size query all count as 0 bytes, so planRequest() sees
    // nothing to continue.
    if (!fs::is_regular_file(fs::symlink_status(file, ec)))
        return 0;
    const auto size = fs::file_size(file, ec);
    return ec ? 0 : size;
}

std::string header(SoupMessageHeaders* headers, const char* name)
{
    const char* value = soup_message_headers_get_one(headers, name);
    return value ? value : "";
}

std::optional<std::uint64_t> contentLength(SoupMessageHeaders* headers)
{
    // With chunked encoding, or a body that runs until the connection closes, libsoup returns 0 as
    // the length. Without this test that would pass for an announced empty body.
    if (soup_message_headers_get_encoding(headers) != SOUP_ENCODING_CONTENT_LENGTH)
        return std::nullopt;
    return static_cast<std::uint64_t>(soup_message_headers_get_content_length(headers));
}

// The absolute address a redirect points to, empty if it names none.
std::string redirectTarget(SoupMessage* message)
{
    const char* location = soup_message_headers_get_one(soup_message_get_response_headers(message), "Location");
    if (!location)
        return {};
    GError* error = nullptr;
    // Location may be relative: "/files/a" keeps the scheme and host of the request just answered.
    // The base is the latest hop's address, not the one the download began with.
    GUri* next = g_uri_parse_relative(soup_message_get_uri(message), location,
                                      static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), &error);
    GErrorPtr owned(error);
    if (!next)
        return {};
    GCharPtr text(g_uri_to_string(next));
    g_uri_unref(next);
    return text ? text.get() : "";
}

bool isRedirect(guint status)
{
    // Any other 3xx status is handled as a final answer.
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Keeps an object alive while a GLib call it made is pending: handed to
// the call as its data, taken back in the callback.
template <typename T>
gpointer keep(const std::shared_ptr<T>& self)
{
    // Each keep() must be met by exactly one take(): without it the object is never freed, and a
    // second one would delete the same cell twice. GIO calls back once even for a cancelled
    // operation, which is what makes the pairs work out.
    return new std::shared_ptr<T>(self);
}
template <typename T>
std::shared_ptr<T> take(gpointer data)
{
    // The heap cell is freed on return, while the pointer moved out of it keeps the object alive
    // until the callback lets go.
    std::unique_ptr<std::shared_ptr<T>> held(static_cast<std::shared_ptr<T>*>(data));
    return std::move(*held);
}

}  // namespace

struct SoupModelDownload::Session {
    // The struct is held by shared_ptr because requests still pending when the SoupModelDownload
    // is destroyed need the session until their callbacks have run.
    GObjectPtr<SoupSession> soup;
    // Cancelled when the download object goes: no size answer after that.
    GObjectPtr<GCancellable> questions;
};

// One download, from its first request to its outcome. Its pending GLib
// calls keep it alive; once it has reported, they find it finished.
class SoupModelDownload::Transfer : public std::enable_shared_from_this<Transfer> {
public:
    Transfer(std::shared_ptr<Session> session, Log& log, const DownloadPolicy& policy, std::string address,
             DownloadFiles files, OnProgress progress, OnDone done)
        : session_(std::move(session)), log_(log), policy_(policy), address_(std::move(address)),
          files_(std::move(files)), progress_(std::move(progress)),
          done_(std::move(done)), cancellable_(g_cancellable_new())
    {
    }
    ~Transfer()
    {
        // The timers hold a bare `this` and do not keep the transfer alive, so none may outlast
        // it.
        if (stallTimer_)
            g_source_remove(stallTimer_);
        if (reportTimer_)
            g_source_remove(reportTimer_);
    }

    // Uses shared_from_this(), so it can only run once a shared_ptr owns the transfer, not from
    // the constructor.
    void begin()
    {
        if (!addressAllowed(address_, policy_))
            return later(DownloadFailure::InsecureAddress);
        record_ = readRecord(files_.record());
        request_ = planRequest(record_, partialSize(files_.partial()), address_);
        // Started before the request is sent, so connecting, waiting for an answer and redirects
        // count as well: by default a period of 30000 ms with less than 16 KiB of body ends as
        // Stalled.
        stallTimer_ = g_timeout_add(static_cast<guint>(policy_.stallAfter.count()), onStallCheck, this);
        send(address_);
    }

    void cancel() { fail(DownloadFailure::Cancelled); }
    // The owner goes: stop, and report nothing.
    void abandon()
    {
        // Emptying the callbacks first is what keeps fail() silent; the files are treated as for
        // any other cancel.
        done_ = nullptr;
        progress_ = nullptr;
        fail(DownloadFailure::Cancelled);
    }
    // Reported, and no write of its own still lands in the partial file.
    bool settled() const { return finished_ && !writing_; }
    std::uint64_t mostHeld() const { return mostHeld_; }

private:
    // A failure found before anything was sent, reported from the main
    // loop as every outcome is.
    void later(DownloadFailure failure)
    {
        // pendingFailure_ can be set after this call because the idle callback runs on this same
        // thread, once control is back in the main loop. Should a cancel come in between,
        // failNow() finds the transfer finished and does nothing.
        g_idle_add_full(G_PRIORITY_DEFAULT, +[](gpointer data) -> gboolean {
            take<Transfer>(data)->failNow();
            return G_SOURCE_REMOVE;
        }, keep(shared_from_this()), nullptr);
        pendingFailure_ = failure;
    }
    void failNow() { fail(pendingFailure_); }

    void send(const std::string& address)
    {
        message_.reset(soup_message_new(SOUP_METHOD_GET, address.c_str()));
        if (!message_)
            return fail(DownloadFailure::InsecureAddress);
        // Otherwise libsoup would follow redirects by itself, past checkRedirect() and its limit.
        soup_message_add_flags(message_.get(), SOUP_MESSAGE_NO_REDIRECT);
        SoupMessageHeaders* headers = soup_message_get_request_headers(message_.get());
        // With from = 1000 the header reads "bytes=1000-", as -1 means to the end. If-Range makes
        // the server send the whole archive with a 200 when the validator no longer matches, so
        // pieces of two different archives are not joined. Redirected requests carry the same
        // headers, since request_ stays as it is.
        if (request_.from > 0) {
            soup_message_headers_set_range(headers, static_cast<goffset>(request_.from), -1);
            soup_message_headers_replace(headers, "If-Range", request_.ifRange.c_str());
        }
        soup_session_send_async(session_->soup.get(), message_.get(), G_PRIORITY_DEFAULT, cancellable_.get(),
                                onSent, keep(shared_from_this()));
    }

    // The static callbacks share one pattern: take back the reference, collect the result of the
    // GLib call even if the transfer is over, so that streams and errors are released, and only
    // then act on it.
    static void onSent(GObject* source, GAsyncResult* result, gpointer data)
    {
        auto self = take<Transfer>(data);
        GError* error = nullptr;
        GObjectPtr<GInputStream> body(soup_session_send_finish(SOUP_SESSION(source), result, &error));
        GErrorPtr owned(error);
        runGuarded(self->log_, "model download response", [&] { self->sent(std::move(body), owned.get()); });
    }

    void sent(GObjectPtr<GInputStream> body, const GError* error)
    {
        if (finished_)
            return;
        if (!body)
            return fail(failureOf(error, stalled_));
        const guint status = soup_message_get_status(message_.get());
        SoupMessageHeaders* headers = soup_message_get_response_headers(message_.get());
        if (isRedirect(status)) {
            const std::string target = redirectTarget(message_.get());
            if (target.empty())
                return fail(DownloadFailure::HttpStatus, static_cast<int>(status));
            // redirects_ counts those already followed, so the first one is checked with 0.
            if (const auto refused = checkRedirect(target, redirects_, policy_))
                return fail(*refused);
            ++redirects_;
            return send(target);
        }
        const ResponseHead head{static_cast<int>(status), contentLength(headers), header(headers, "Content-Range"),
                                header(headers, "ETag"), header(headers, "Last-Modified")};
        // address_ is the published address, not the last redirect's target, so a later try that
        // is redirected elsewhere can still match its record.
        const BodyPlan plan = decideResponse(request_, record_, head, address_, policy_);
        switch (plan.kind) {
        case BodyPlan::Kind::Fail:
            return fail(plan.failure, head.status);
        case BodyPlan::Kind::StartOver:
            // Allowed once a transfer. The second request has neither record nor range, so another
            // StartOver could only go round in circles.
            if (startedOver_)
                return fail(DownloadFailure::BadContentRange);
            startedOver_ = true;
            removeFiles();
            record_.reset();
            request_ = {};
            redirects_ = 0;
            return send(address_);
        case BodyPlan::Kind::Write:
            break;
        }
        if (plan.total) {
            GObjectPtr<GFile> folder(g_file_new_for_path(files_.partial().parent_path().c_str()));
            GObjectPtr<GFileInfo> info(g_file_query_filesystem_info(folder.get(), G_FILE_ATTRIBUTE_FILESYSTEM_FREE,
                                                                    nullptr, nullptr));
            // A file system that does not tell its free space skips the check rather than stopping
            // the download; a full disk then shows as a write error.
            if (info && g_file_info_has_attribute(info.get(), G_FILE_ATTRIBUTE_FILESYSTEM_FREE)) {
                const std::uint64_t free =
                    g_file_info_get_attribute_uint64(info.get(), G_FILE_ATTRIBUTE_FILESYSTEM_FREE);
                if (const auto shortage = spaceShortage(free, *plan.total, plan.offset))
                    return fail(DownloadFailure::NotEnoughSpace, 0, *shortage);
            }
        }
        // False means writeRecord() has already failed the transfer. The record comes before the
        // body because an interrupted download can only be continued with one.
        if (!writeRecord(plan.record))
            return;
        body_ = std::move(body);
        total_ = plan.total;
        guard_.emplace(plan.offset, plan.total, policy_.maxBytes);
        GObjectPtr<GFile> file(g_file_new_for_path(files_.partial().c_str()));
        if (plan.offset == 0)
            g_file_replace_async(file.get(), nullptr, FALSE, G_FILE_CREATE_PRIVATE, G_PRIORITY_DEFAULT,
                                 cancellable_.get(), onOpened, keep(shared_from_this()));
        else
            g_file_append_to_async(file.get(), G_FILE_CREATE_PRIVATE, G_PRIORITY_DEFAULT, cancellable_.get(),
                                   onOpened, keep(shared_from_this()));
    }

    // The sidecar that lets a later try continue: only for a response that
    // can be checked again (a validator and a length).
    bool writeRecord(const PartialRecord& record)
    {
        std::error_code ec;
        if (record.total == 0 || (record.etag.empty() && record.lastModified.empty())) {
            // A sidecar from an earlier response would not describe the bytes about to be written,
            // so it goes. Its absence is no failure: this download proceeds but cannot be
            // continued later.
            fs::remove(files_.record(), ec);
            return true;
        }
        GError* error = nullptr;
        const std::string text = record.serialize();
        // g_file_set_contents writes a temporary file and renames it, so the sidecar holds either
        // the old text or the new, not half of one.
        if (!g_file_set_contents(files_.record().c_str(), text.data(), static_cast<gssize>(text.size()), &error)) {
            GErrorPtr owned(error);
            fail(failureOf(owned.get(), false) == DownloadFailure::DiskFull ? DownloadFailure::DiskFull
                                                                             : DownloadFailure::WriteFailed,
                 0, errorText(owned.get()));
            return false;
        }
        return true;
    }

    static void onOpened(GObject* source, GAsyncResult* result, gpointer data)
    {
        auto self = take<Transfer>(data);
        GError* error = nullptr;
        // Each open call needs its own finish function. No body bytes have been accepted yet, so
        // fileBytes() still equals the plan's offset, and above 0 means that the file was opened
        // for appending.
        GFileOutputStream* stream = self->guard_ && self->guard_->fileBytes() > 0
                                        ? g_file_append_to_finish(G_FILE(source), result, &error)
                                        : g_file_replace_finish(G_FILE(source), result, &error);
        GObjectPtr<GOutputStream> out(G_OUTPUT_STREAM(stream));
        GErrorPtr owned(error);
        runGuarded(self->log_, "model download file", [&] {
            if (self->finished_)
                return;
            if (!out)
                return self->writeFailed(owned.get());
            self->out_ = std::move(out);
            self->ring_ = std::make_unique<char[]>(kRing);
            self->report(true);
            // This first read sets the loop going; from here arrived() and onWritten() start the
            // next reads and writes.
            self->readMore();
        });
    }

    // The body goes through a ring of kMostHeld bytes: reads, on the main
    // loop and a short block at a time, fill its free part while GIO writes,
    // on a thread of its pool, the part read before it, a long block at most
    // at a time. The two never overlap, a read waits while the ring is full,
    // and a write takes whatever has arrived: long writes when the disk is
    // the slower, short and prompt ones when the network is.
    void readMore()
    {
        // Both counters only grow and become ring positions through % kRing. Their difference is
        // what still waits for the disk, between 0 and kRing.
        const std::uint64_t unwritten = readEnd_ - writtenEnd_;
        // A GInputStream takes one operation at a time, hence reading_. When the ring is full
        // nothing is started here; onWritten() calls again after it has made room.
        if (reading_ || bodyEnded_ || finished_ || unwritten == kRing)
            return;
        const std::uint64_t at = readEnd_ % kRing;
        reading_ = true;
        // The read is held to the free part, to the stretch before the ring's end, as one read
        // cannot wrap, and to the block size. If the ring had 8 bytes, readEnd_ = 13 and
        // writtenEnd_ = 9 would leave 4 free, but from position 5 only 3 fit before the end, so 3
        // are asked for.
        const std::uint64_t count = std::min({kRing - unwritten, kRing - at, kReadBlock});
        g_input_stream_read_async(body_.get(), ring_.get() + at, count, kIoPriority, cancellable_.get(), onRead,
                                  keep(shared_from_this()));
    }

    static void onRead(GObject* source, GAsyncResult* result, gpointer data)
    {
        auto self = take<Transfer>(data);
        GError* error = nullptr;
        const gssize size = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
        GErrorPtr owned(error);
        runGuarded(self->log_, "model download body", [&] { self->arrived(size, owned.get()); });
    }

    void arrived(gssize size, const GError* error)
    {
        reading_ = false;
        if (finished_)
            return;
        if (size < 0)
            return fail(failureOf(error, stalled_));
        // The end of the body is not yet the end of the file: writeMore() first empties the ring
        // and calls ended() when nothing is left. If a write is under way, its callback takes that
        // over.
        if (size == 0) {
            bodyEnded_ = true;
            return writeMore();
        }
        // readEnd_ has not moved yet, so this is where readMore() put the bytes. They are judged
        // before they count as unwritten, so a piece the guard refuses does not reach the file.
        const std::string_view piece(ring_.get() + readEnd_ % kRing, static_cast<std::size_t>(size));
        if (const auto problem = guard_->accept(piece))
            return fail(*problem);
        readEnd_ += static_cast<std::uint64_t>(size);
        mostHeld_ = std::max(mostHeld_, readEnd_ - writtenEnd_);
        writeMore();
        readMore();
    }

    void writeMore()
    {
        if (writing_ || finished_)
            return;
        const std::uint64_t unwritten = readEnd_ - writtenEnd_;
        // ended() is reached once: with bodyEnded_ set no new read starts, and with the ring empty
        // no write is left to call back here.
        if (unwritten == 0) {
            if (bodyEnded_)
                ended();
            return;
        }
        const std::uint64_t at = writtenEnd_ % kRing;
        // A write cannot wrap either, so data that runs over the ring's end takes at least two
        // writes.
        writingBytes_ = std::min({unwritten, kRing - at, kWriteBlock});
        writing_ = true;
        // GIO writes straight from the ring, so these bytes must stay untouched until onWritten().
        // They do, because writtenEnd_ moves only there and readMore() counts them as occupied
        // until then.
        g_output_stream_write_all_async(out_.get(), ring_.get() + at, writingBytes_, kIoPriority, cancellable_.get(),
                                        onWritten, keep(shared_from_this()));
    }

    static void onWritten(GObject* source, GAsyncResult* result, gpointer data)
    {
        auto self = take<Transfer>(data);
        GError* error = nullptr;
        const bool written = g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, nullptr, &error);
        GErrorPtr owned(error);
        runGuarded(self->log_, "model download write", [&] {
            // Cleared even when the transfer is finished, because settled() waits for exactly this
            // after a cancel or a failure.
            self->writing_ = false;
            if (self->finished_)
                return;
            if (!written)
                return self->writeFailed(owned.get());
            // This frees the part for new reads and lets report() count it as on disk.
            self->writtenEnd_ += self->writingBytes_;
            self->report(false);
            self->writeMore();
            self->readMore();
        });
    }

    void ended()
    {
        if (const auto problem = guard_->finish())
            return fail(*problem);
        // The rename waits for the close to succeed, since a write error may only show up there.
        g_output_stream_close_async(out_.get(), G_PRIORITY_DEFAULT, cancellable_.get(), onClosed,
                                    keep(shared_from_this()));
    }

    static void onClosed(GObject* source, GAsyncResult* result, gpointer data)
    {
        auto self = take<Transfer>(data);
        GError* error = nullptr;
        const bool closed = g_output_stream_close_finish(G_OUTPUT_STREAM(source), result, &error);
        GErrorPtr owned(error);
        runGuarded(self->log_, "model download close", [&] {
            if (self->finished_)
                return;
            if (!closed)
                return self->writeFailed(owned.get());
            self->complete();
        });
    }

    void complete()
    {
        std::error_code ec;
        // The sidecar is removed after the rename, so that a failed rename still finds the partial
        // file and its record together. An archive already under the final name is replaced.
        fs::rename(files_.partial(), files_.archive(), ec);
        if (ec)
            return fail(DownloadFailure::WriteFailed, 0, ec.message());
        fs::remove(files_.record(), ec);
        // Has to come before finish(), which drops progress_.
        report(true);
        Outcome outcome;
        outcome.archive = files_.archive();
        finish(outcome);
    }

    void writeFailed(const GError* error)
    {
        const DownloadFailure failure = failureOf(error, stalled_);
        // A full disk, a cancel and a stall keep their own meaning. Any other error is told as a
        // failed write with the system's text, even where failureOf() would have called it a
        // network failure.
        if (failure == DownloadFailure::DiskFull || failure == DownloadFailure::Cancelled ||
            failure == DownloadFailure::Stalled)
            return fail(failure);
        fail(DownloadFailure::WriteFailed, 0, errorText(error));
    }

    void report(bool always)
    {
        const auto now = TransferMeter::Clock::now();
        // What is on disk: the part of the file kept from before, and what
        // this transfer has written.
        const std::uint64_t done = guard_ ? guard_->fileBytes() - (readEnd_ - writtenEnd_) : 0;
        // An offset of 1000 with 500 bytes received, 200 of them unwritten, gives done = 1300. The
        // meter gets each sample, shown or not, so the speed does not depend on how often progress
        // is reported.
        meter_.record(now, done);
        if (!progress_)
            return;
        if (!always && now - lastReport_ < kProgressEvery) {
            // At most ten a second, and the last one always shows.
            if (!reportTimer_)
                reportTimer_ = g_timeout_add(static_cast<guint>(kProgressEvery.count()), onReportDue, this);
            return;
        }
        lastReport_ = now;
        Progress progress;
        progress.done = done;
        progress.total = total_;
        progress.bytesPerSecond = meter_.bytesPerSecond();
        progress.timeLeft = meter_.timeLeft(done, total_);
        progress.text = meter_.describe(done, total_);
        progress_(progress);
    }

    static gboolean onReportDue(gpointer data)
    {
        auto* self = static_cast<Transfer*>(data);
        // The source ends with this callback, so its id is forgotten first; report() can then set
        // a new timer, and finish() does not remove one that is gone.
        self->reportTimer_ = 0;
        runGuarded(self->log_, "model download progress", [&] { self->report(true); });
        return G_SOURCE_REMOVE;
    }

    static gboolean onStallCheck(gpointer data)
    {
        auto* self = static_cast<Transfer*>(data);
        const std::uint64_t now = self->guard_ ? self->guard_->received() : 0;
        // Judges the bytes since the last check, not the total: 100000 then and 110000 now make
        // 10000, under the default 16384, so the transfer is given up.
        const bool slow = now - self->receivedAtCheck_ < self->policy_.stallBytes;
        self->receivedAtCheck_ = now;
        if (!slow)
            return G_SOURCE_CONTINUE;
        self->stallTimer_ = 0;
        self->stalled_ = true;
        runGuarded(self->log_, "model download stall", [&] { self->fail(DownloadFailure::Stalled); });
        return G_SOURCE_REMOVE;
    }

    void removeFiles()
    {
        std::error_code ec;
        fs::remove(files_.partial(), ec);
        fs::remove(files_.record(), ec);
    }

    void fail(DownloadFailure failure, int status = 0, std::string_view detail = {})
    {
        // Only the first failure counts. Later ones, such as the read that ends as cancelled
        // because of this very call, find the transfer finished.
        if (finished_)
            return;
        Outcome outcome;
        outcome.failure = failure;
        outcome.message = downloadFailureMessage(failure, status, detail);
        // Stops whatever is pending: the request, a read (closing the
        // connection), a write.
        g_cancellable_cancel(cancellable_.get());
        // Only this object's references go; GIO holds its own to a stream with a call pending.
        body_.reset();
        out_.reset();
        if (!keepsPartial(failure))
            removeFiles();
        finish(outcome);
    }

    void finish(const Outcome& outcome)
    {
        // Set before the callback runs, so that one asking running() finds this transfer over,
        // unless a write is still pending.
        finished_ = true;
        if (stallTimer_) {
            g_source_remove(stallTimer_);
            stallTimer_ = 0;
        }
        if (reportTimer_) {
            g_source_remove(reportTimer_);
            reportTimer_ = 0;
        }
        // Moved into a local, so the function outlives the members cleared below and cannot be
        // called twice. A moved-from std::function is in an unspecified state, hence the explicit
        // null.
        if (auto done = std::move(done_)) {
            done_ = nullptr;
            progress_ = nullptr;
            done(outcome);
        }
    }

    std::shared_ptr<Session> session_;
    // A reference: the log must outlive the callbacks still pending after the owner has gone, as
    // they pass it to runGuarded().
    Log& log_;
    const DownloadPolicy policy_;
    const std::string address_;
    const DownloadFiles files_;
    OnProgress progress_;
    OnDone done_;
    // Shared by the transfer's asynchronous calls and not reset after a cancel, so each download
    // needs a new Transfer.
    GObjectPtr<GCancellable> cancellable_;
    GObjectPtr<SoupMessage> message_;
    GObjectPtr<GInputStream> body_;
    GObjectPtr<GOutputStream> out_;
    // The body between the network and the file; pending reads and writes
    // keep the transfer, and so the ring, alive.
    std::unique_ptr<char[]> ring_;
    std::uint64_t readEnd_ = 0;     // bytes of the body read into the ring
    std::uint64_t writtenEnd_ = 0;  // bytes of it written to the file
    // The length of the latest write, which onWritten() adds to writtenEnd_.
    std::uint64_t writingBytes_ = 0;
    std::uint64_t mostHeld_ = 0;
    bool reading_ = false;
    bool writing_ = false;
    bool bodyEnded_ = false;
    std::optional<PartialRecord> record_;
    RangeRequest request_;
    std::optional<BodyGuard> guard_;
    std::optional<std::uint64_t> total_;
    TransferMeter meter_;
    TransferMeter::Clock::time_point lastReport_{};
    int redirects_ = 0;
    bool startedOver_ = false;
    bool stalled_ = false;
    bool finished_ = false;
    DownloadFailure pendingFailure_ = DownloadFailure::Cancelled;
    guint stallTimer_ = 0;
    guint reportTimer_ = 0;
    std::uint64_t receivedAtCheck_ = 0;
};

// A HEAD request for an archive's size, following redirects by the same
// rules as a download.
class SoupModelDownload::SizeQuestion : public std::enable_shared_from_this<SizeQuestion> {
public:
    SizeQuestion(std::shared_ptr<Session> session, Log& log, const DownloadPolicy& policy, OnSize answer)
        : session_(std::move(session)), log_(log), policy_(policy), answer_(std::move(answer))
    {
    }

    // Called again for each redirect that is followed, with a new message each time.
    void ask(const std::string& address)
    {
        if (!addressAllowed(address, policy_)) {
            // Put off to the main loop, so that this refusal does not call back from inside
            // askSize().
            g_idle_add_full(G_PRIORITY_DEFAULT, +[](gpointer data) -> gboolean {
                take<SizeQuestion>(data)->answer(std::nullopt);
                return G_SOURCE_REMOVE;
            }, keep(shared_from_this()), nullptr);
            return;
        }
        message_.reset(soup_message_new(SOUP_METHOD_HEAD, address.c_str()));
        if (!message_)
            return answer(std::nullopt);
        soup_message_add_flags(message_.get(), SOUP_MESSAGE_NO_REDIRECT);
        soup_session_send_async(session_->soup.get(), message_.get(), G_PRIORITY_DEFAULT,
                                session_->questions.get(), onSent, keep(shared_from_this()));
    }

private:
    static void onSent(GObject* source, GAsyncResult* result, gpointer data)
    {
        auto self = take<SizeQuestion>(data);
        GError* error = nullptr;
        GObjectPtr<GInputStream> body(soup_session_send_finish(SOUP_SESSION(source), result, &error));
        GErrorPtr owned(error);
        runGuarded(self->log_, "model size answer", [&] {
            if (g_cancellable_is_cancelled(self->session_->questions.get()))
                return;
            if (!body)
                return self->answer(std::nullopt);
            const guint status = soup_message_get_status(self->message_.get());
            if (isRedirect(status)) {
                const std::string target = redirectTarget(self->message_.get());
                // The count is passed before it is raised, so the first redirect is checked with
                // 0, as in a download.
                if (target.empty() || checkRedirect(target, self->redirects_++, self->policy_))
                    return self->answer(std::nullopt);
                return self->ask(target);
            }
            const auto length = contentLength(soup_message_get_response_headers(self->message_.get()));
            // The length of an error page says nothing about the archive, so only a 200 counts,
            // and a length of 0 is answered as unknown.
            self->answer(status == 200 && length && *length > 0 ? length : std::nullopt);
        });
    }

    void answer(std::optional<std::uint64_t> bytes)
    {
        if (g_cancellable_is_cancelled(session_->questions.get()))
            return;
        if (auto answer = std::move(answer_)) {
            answer_ = nullptr;
            answer(bytes);
        }
    }

    std::shared_ptr<Session> session_;
    Log& log_;
    const DownloadPolicy policy_;
    OnSize answer_;
    GObjectPtr<SoupMessage> message_;
    int redirects_ = 0;
};

SoupModelDownload::SoupModelDownload(std::string releaseAddress, Log& log, DownloadPolicy policy)
    : releaseAddress_(std::move(releaseAddress)), log_(log), policy_(std::move(policy)),
      session_(std::make_shared<Session>())
{
    // The desktop's proxy settings: a session without a resolver of its own
    // asks GLib's default one.
    session_->soup.reset(soup_session_new_with_options("user-agent", "QireloAI", nullptr));
    // Archives are stored as sent; a Content-Encoding is not undone.
    soup_session_remove_feature_by_type(session_->soup.get(), SOUP_TYPE_CONTENT_DECODER);
    // One cancellable serves all size questions, so the destructor stops them together.
    session_->questions.reset(g_cancellable_new());
}

SoupModelDownload::~SoupModelDownload()
{
    // Callbacks still pending run later all the same; they hold their own objects and the session,
    // and find themselves cancelled or finished.
    g_cancellable_cancel(session_->questions.get());
    if (transfer_)
        transfer_->abandon();
}

bool SoupModelDownload::start(const std::string& modelName, const fs::path& modelFolder, OnProgress progress,
                              OnDone done)
{
    if (running())
        return false;
    const std::string address = publishedArchiveAddress(releaseAddress_, modelName);
    // running() was false, so no write of an earlier transfer can still land in the partial file.
    // Replacing the pointer is harmless to late callbacks, which hold their own reference.
    transfer_ = std::make_shared<Transfer>(session_, log_, policy_, address, DownloadFiles(modelFolder, modelName),
                                           std::move(progress), std::move(done));
    transfer_->begin();
    return true;
}

void SoupModelDownload::cancel()
{
    // On a transfer that has already finished this does nothing, as fail() returns at once.
    if (transfer_)
        transfer_->cancel();
}

bool SoupModelDownload::running() const
{
    // A cancelled transfer counts as running until its last write has come back, because a new
    // download of the same model would open the same partial file.
    return transfer_ && !transfer_->settled();
}

std::uint64_t SoupModelDownload::mostBytesHeld() const
{
    // The peak of the latest transfer, which can still be read after its end, until the next
    // start().
    return transfer_ ? transfer_->mostHeld() : 0;
}

void SoupModelDownload::askSize(const std::string& modelName, OnSize answer)
{
    // No member holds the question: after this call only the reference handed to GLib keeps it
    // alive, and several can be pending at once.
    auto question = std::make_shared<SizeQuestion>(session_, log_, policy_, std::move(answer));
    question->ask(publishedArchiveAddress(releaseAddress_, modelName));
}

}  // namespace qirelo
