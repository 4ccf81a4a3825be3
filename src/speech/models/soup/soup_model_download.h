#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/log.h"
#include "speech/models/model_downloader.h"

namespace qirelo {

// Downloads a published model's archive with libsoup 3, beside the
// locale's model folder, continuing a partial file an earlier try left
// (see DownloadFiles and decideResponse). Everything runs on the main
// loop, asynchronously: the request, and the body, read while what came
// before is written through GIO's async calls (see kMostHeld); nothing
// here blocks on the network or the disk.
// The session uses the desktop's proxy settings (GLib's default proxy
// resolver) and decodes no Content-Encoding: the bytes written are the
// bytes sent.
//
// The server is the one the constructor is given: the app passes the
// publisher's release address, a test its loopback server's. Plain HTTP is
// refused unless the policy names the host; only a test does that, for its
// loopback address.
//
// Every call, and every callback, runs on the main thread.
class SoupModelDownload : public ModelDownloader {
public:
    // The most of the body read at once: a read is one turn of the main
    // loop, kept short.
    static constexpr std::uint64_t kReadBlock = 256 * 1024;
    // The most of the body written at once, on a thread of GIO's pool.
    static constexpr std::uint64_t kWriteBlock = 1024 * 1024;
    // The most of the body a transfer holds in memory, read and not yet
    // written, whatever the server sends: two blocks, one written while the
    // next arrives. It is the one buffer a transfer allocates for the body.
    static constexpr std::uint64_t kMostHeld = 2 * kWriteBlock;

    // An exception from a GLib callback goes to `log`.
    SoupModelDownload(std::string releaseAddress, Log& log, DownloadPolicy policy = {});
    // Stops a running transfer (its partial file stays) and reports nothing
    // more.
    ~SoupModelDownload() override;
    SoupModelDownload(const SoupModelDownload&) = delete;
    SoupModelDownload& operator=(const SoupModelDownload&) = delete;

    bool start(const std::string& modelName, const std::filesystem::path& modelFolder, OnProgress progress,
               OnDone done) override;
    // Closes the connection at once.
    void cancel() override;
    // Also true for the moment a write of a stopped transfer still takes:
    // the next one continues the partial file only once it is written.
    bool running() const override;
    // A HEAD request, with the same redirect rules. Pending questions end
    // with the object, unanswered.
    void askSize(const std::string& modelName, OnSize answer) override;

    const DownloadPolicy& policy() const { return policy_; }
    // The most of the body the last transfer held in memory at once; never
    // over kMostHeld.
    std::uint64_t mostBytesHeld() const;

private:
    struct Session;
    class Transfer;
    class SizeQuestion;

    std::string releaseAddress_;
    Log& log_;
    DownloadPolicy policy_;
    std::shared_ptr<Session> session_;
    std::shared_ptr<Transfer> transfer_;
};

}  // namespace qirelo
