#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "speech/models/model_download.h"

namespace qirelo {

// Fetches a published model's archive beside the locale's model folder,
// continuing what an earlier try left. What the install window needs of a
// downloader; `soup/` is the one the app uses. Every call, and every
// callback, runs on the main thread; callbacks come later, from the main
// loop, except the one cancel() reports from inside itself.
class ModelDownloader {
public:
    struct Progress {
        std::uint64_t done = 0;              // bytes of the archive on disk
        std::optional<std::uint64_t> total;  // the whole archive, when announced
        double bytesPerSecond = 0;
        std::optional<std::chrono::seconds> timeLeft;
        std::string text;  // "12.3 MB / 345.6 MB，2.1 MB/秒，还需约 2 分 40 秒"
    };
    struct Outcome {
        // The whole archive; whoever installs it removes it.
        std::optional<std::filesystem::path> archive;
        std::optional<DownloadFailure> failure;
        std::string message;  // empty on success
    };
    using OnProgress = std::function<void(const Progress&)>;
    using OnDone = std::function<void(const Outcome&)>;
    using OnSize = std::function<void(std::optional<std::uint64_t> bytes)>;

    virtual ~ModelDownloader() = default;

    // Fetches `modelName`'s archive for the model folder `modelFolder`;
    // `done` is called once. One download at a time: false while one runs.
    virtual bool start(const std::string& modelName, const std::filesystem::path& modelFolder, OnProgress progress,
                       OnDone done) = 0;
    // Stops the transfer at once; `done` reports DownloadFailure::Cancelled
    // before this returns, and the partial file stays for the next try.
    virtual void cancel() = 0;
    virtual bool running() const = 0;
    // The size of `modelName`'s archive as the server announces it; nothing
    // when it does not say or cannot be reached.
    virtual void askSize(const std::string& modelName, OnSize answer) = 0;
};

}  // namespace qirelo
