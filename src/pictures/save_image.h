#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/reply_channel.h"
#include "base/worker_pool.h"
#include "pictures/images.h"

namespace qirelo {

// What follows the first "," of a text that starts with "data:"; otherwise
// the whole text.
std::string_view withoutDataUrlHeader(std::string_view text);

// Base64 with every character outside the alphabet skipped (line breaks,
// blanks and the like). None when what is left is not whole Base64.
std::optional<std::string> decodeBase64(std::string_view text);

// The name the fallback file gets: the page's name without any folder part,
// or "QireloAI-<seconds>.png" when that is empty, ".", "..", or holds a NUL.
std::string pictureFileName(const std::optional<std::string>& given, std::int64_t secondsSince1970);

// The page's "saveImage": the photo library when it is open to us, the
// folder "QireloAI素材" in the user's pictures otherwise. Decoding, encoding
// and writing run on the worker pool; exactly one reply on every path.
class SaveImageService {
public:
    struct Parts {
        ImageCodec& codec;
        PhotoLibrary& library;
        PictureFiles& files;
        WorkerPool& workers;
        std::function<std::int64_t()> secondsSince1970;
    };

    static constexpr const char* kFolderName = "QireloAI素材";

    SaveImageService(Parts parts, ReplyChannel replies) : parts_(std::move(parts)), replies_(std::move(replies)) {}

    // Main thread. Takes the payload by value: a large picture is moved, not
    // copied, to the worker.
    void saveImage(nlohmann::json payload, const nlohmann::json& msgID);

private:
    Parts parts_;
    ReplyChannel replies_;
};

}  // namespace qirelo
