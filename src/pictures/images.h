#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qirelo {

// A decoded picture. Made on one thread, read on others, never changed.
class DecodedImage {
public:
    virtual ~DecodedImage() = default;
};

// Image decoding and PNG encoding. Safe to use from any thread.
class ImageCodec {
public:
    virtual ~ImageCodec() = default;
    // None when the bytes are no image format the codec reads.
    virtual std::shared_ptr<const DecodedImage> decode(std::string bytes) = 0;
    // The picture as PNG bytes; none when encoding failed.
    virtual std::optional<std::string> encodePng(const DecodedImage& image) = 0;
};

enum class PhotoAuthorization { NotDetermined, Restricted, Denied, Authorized, Limited };

// The system photo library. Handlers run once, on a thread of the
// implementation's choosing.
class PhotoLibrary {
public:
    virtual ~PhotoLibrary() = default;
    virtual void requestAddOnlyAuthorization(std::function<void(PhotoAuthorization)> handler) = 0;
    // The handler gets whether the photo was added, and the error's
    // description when there is one.
    virtual void addPhoto(std::shared_ptr<const DecodedImage> image,
                          std::function<void(bool added, std::optional<std::string> error)> handler) = 0;
};

// The user's picture folder and writing files into it.
class PictureFiles {
public:
    virtual ~PictureFiles() = default;
    virtual std::filesystem::path picturesDirectory() = 0;
    // Creates the folder and its parents unless they are there; none on
    // success, else why not.
    virtual std::optional<std::string> createDirectories(const std::filesystem::path& folder) = 0;
    struct Written {
        std::filesystem::path file;           // where the bytes went
        std::optional<std::string> error;     // the error's description
    };
    // Writes a temporary file with a short name beside `file` and renames it,
    // so that no reader sees a part and every name the folder accepts can be
    // written. With `replace`, it goes over a file called `file`; without, to
    // the first of `file`, numberedVariant(file, 2), 3, … that nobody has,
    // claimed so that two writers never end on the same name.
    virtual Written writeAtomically(const std::filesystem::path& file, const std::string& bytes, bool replace) = 0;
};

// "<stem>-<n><extension>" beside `file`; `file` itself for n below 2.
inline std::filesystem::path numberedVariant(const std::filesystem::path& file, int n)
{
    if (n < 2)
        return file;
    std::string name = file.stem().string();
    name += '-';
    name += std::to_string(n);
    name += file.extension().string();
    return file.parent_path() / name;
}

}  // namespace qirelo
