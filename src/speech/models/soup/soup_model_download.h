#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/log.h"
#include "speech/models/model_download.h"

namespace qirelo {

// Downloads a published model's archive with libsoup 3, beside the
// locale's model folder, continuing a partial file an earlier try left
// (see DownloadFiles and decideResponse). Everything runs on the main
// loop, asynchronously: the request, the body, read 64 KiB at a time, and
// the writes through GIO's async calls; nothing here blocks on the network.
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
class SoupModelDownload {
public:
    struct Progress {
        std::uint64_t done = 0;              // bytes of the archive on disk
        std::optional<std::uint64_t> total;  // the whole archive, when announced
        double bytesPerSecond = 0;
        std::optional<std::chrono::seconds> timeLeft;
        std::string text;  // "12.3 MB / 345.6 MB，2.1 MB/秒，还需约 2 分 40 秒"
    };
    struct Outcome {
        // The whole archive, renamed from the partial file; the caller
        // installs it and removes it.
        std::optional<std::filesystem::path> archive;
        std::optional<DownloadFailure> failure;
        std::string message;  // empty on success
    };
    using OnProgress = std::function<void(const Progress&)>;
    using OnDone = std::function<void(const Outcome&)>;
    using OnSize = std::function<void(std::optional<std::uint64_t> bytes)>;

    // An exception from a GLib callback goes to `log`.
    SoupModelDownload(std::string releaseAddress, Log& log, DownloadPolicy policy = {});
    // Stops a running transfer (its partial file stays) and reports nothing
    // more.
    ~SoupModelDownload();
    SoupModelDownload(const SoupModelDownload&) = delete;
    SoupModelDownload& operator=(const SoupModelDownload&) = delete;

    // Fetches `modelName`'s archive for the model folder `modelFolder`.
    // `done` is called once, later, from the main loop. One download at a
    // time: a second start while one runs is refused with false.
    bool start(const std::string& modelName, const std::filesystem::path& modelFolder, OnProgress progress,
               OnDone done);
    // Stops the transfer at once (the connection is closed); `done` then
    // reports DownloadFailure::Cancelled and the partial file stays for
    // the next try.
    void cancel();
    bool running() const;

    // Asks the server for the size of `modelName`'s archive (HEAD, with the
    // same redirect rules); `answer` gets nothing when it does not say or
    // cannot be reached. Pending questions end with the object.
    void askSize(const std::string& modelName, OnSize answer);

    const DownloadPolicy& policy() const { return policy_; }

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
