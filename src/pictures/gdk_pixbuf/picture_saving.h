#pragma once

#include <cstdint>

#include "pictures/images.h"

namespace qirelo {

// Any image format gdk-pixbuf reads; PNG out. A PNG that decoded cleanly is
// written as it came. A picture of more than kMaxPixels is refused before
// anything is allocated for it.
class PixbufCodec : public ImageCodec {
public:
    static constexpr std::int64_t kMaxPixels = 100'000'000;

    std::shared_ptr<const DecodedImage> decode(std::string bytes) override;
    std::optional<std::string> encodePng(const DecodedImage& image) override;
};

// Linux has no system photo library: access is never granted, and every
// picture goes to the user's Pictures folder.
class NoPhotoLibrary : public PhotoLibrary {
public:
    void requestAddOnlyAuthorization(std::function<void(PhotoAuthorization)> handler) override;
    void addPhoto(std::shared_ptr<const DecodedImage> image,
                  std::function<void(bool, std::optional<std::string>)> handler) override;
};

// The XDG Pictures folder (else ~/Pictures); atomic writes through a
// temporary ".qirelo-XXXXXX" file renamed into place (renameat2 with
// RENAME_NOREPLACE where a name must not be taken from someone else).
class GlibPictureFiles : public PictureFiles {
public:
    std::filesystem::path picturesDirectory() override;
    std::optional<std::string> createDirectories(const std::filesystem::path& folder) override;
    Written writeAtomically(const std::filesystem::path& file, const std::string& bytes, bool replace) override;
};

}  // namespace qirelo
