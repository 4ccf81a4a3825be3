/*
 * Decodes pictures with gdk-pixbuf, gives them back as PNG, and writes bytes to disk by way of a
 * temporary file. decode() keeps the input beside the pixels when it was a PNG, and encodePng()
 * returns those bytes instead of compressing again. writeAtomically() completes and syncs the
 * temporary file before it gets its final name, either over an existing file or, through
 * claimName(), under the first free numbered one. The photo library here turns down both kinds of
 * request, so callers are left with the files.
 */
#include "pictures/gdk_pixbuf/picture_saving.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <glib/gstdio.h>

#include "glib/gobject_ptr.h"

namespace qirelo {
namespace {

// Bounds the search for a free name in writeAtomically(); when all of them are taken, the caller
// gets the EEXIST error.
constexpr int kMaxVariants = 10000;

std::string errnoMessage(int error)
{
    return g_strerror(error);
}

// Moves the temporary file to `name` unless something is there already;
// false with the errno otherwise.
bool claimName(const std::string& temporary, const std::filesystem::path& name, int& error)
{
    if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // errno is saved at once, since a later call may overwrite it. EINVAL and ENOSYS mean that the
    // flag or the call is not supported; any other error is final for this name.
    error = errno;
    if (error != EINVAL && error != ENOSYS)
        return false;
    // A file system without RENAME_NOREPLACE: a hard link fails just as
    // surely on a name that is taken.
    if (link(temporary.c_str(), name.c_str()) != 0) {
        error = errno;
        return false;
    }
    // After link() the file has two names, and removing the temporary one completes the move. On
    // failure the temporary file stays, so that the caller can try another name with it.
    g_unlink(temporary.c_str());
    return true;
}

// encodePng() casts to this class without a check, so an image passed to it must come from
// PixbufCodec::decode().
class PixbufImage : public DecodedImage {
public:
    PixbufImage(GObjectPtr<GdkPixbuf> pixbuf, std::optional<std::string> pngBytes)
        : pixbuf(std::move(pixbuf)), pngBytes(std::move(pngBytes)) {}

    GObjectPtr<GdkPixbuf> pixbuf;
    std::optional<std::string> pngBytes;  // the input, when it was a PNG
};

bool looksLikePng(const std::string& bytes)
{
    static constexpr char signature[] = "\x89PNG\r\n\x1a\n";
    // The array also holds the literal's terminating zero, hence the explicit 8 instead of its
    // size.
    return bytes.size() > 8 && std::memcmp(bytes.data(), signature, 8) == 0;
}

}  // namespace

std::shared_ptr<const DecodedImage> PixbufCodec::decode(std::string bytes)
{
    if (bytes.empty())
        return nullptr;
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
    // The loaders say the size before they allocate for it: a size of zero
    // then stops them, so a small file claiming a huge picture costs nothing.
    bool tooLarge = false;
    g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(+[](GdkPixbufLoader* l, int width, int height,
                                                                   gpointer data) {
        // Widening before the multiplication matters: 70,000 × 70,000 is 4.9 billion, more than an
        // int holds. A picture of 10,000 × 10,000 is exactly at the limit and passes.
        if (static_cast<std::int64_t>(width) * height > kMaxPixels) {
            *static_cast<bool*>(data) = true;
            gdk_pixbuf_loader_set_size(l, 0, 0);
        }
    }), &tooLarge);
    GError* raw = nullptr;
    const bool written = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data()),
                                                 bytes.size(), &raw);
    GErrorPtr writeError(raw);
    // GLib expects an empty error pointer at the start of each call, and the first error belongs
    // to writeError by now.
    raw = nullptr;
    // The loader has to be closed even after a failed write, before its last reference goes.
    // Closing also reports input that ended too early, so both results count.
    const bool closed = gdk_pixbuf_loader_close(loader.get(), &raw);
    GErrorPtr closeError(raw);
    if (!written || !closed || tooLarge)
        return nullptr;
    // The loader keeps ownership of this pixbuf, so the image needs a reference of its own to
    // outlive the loader.
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (!pixbuf)
        return nullptr;
    GdkPixbufFormat* format = gdk_pixbuf_loader_get_format(loader.get());
    GCharPtr formatName(format ? gdk_pixbuf_format_get_name(format) : nullptr);
    // The kept bytes are later handed out as PNG unchanged, so both the loader's format and the
    // signature must say PNG.
    const bool png = formatName && std::strcmp(formatName.get(), "png") == 0 && looksLikePng(bytes);
    return std::make_shared<PixbufImage>(retain(pixbuf), png ? std::optional<std::string>(std::move(bytes)) : std::nullopt);
}

std::optional<std::string> PixbufCodec::encodePng(const DecodedImage& image)
{
    const auto& pixbufImage = static_cast<const PixbufImage&>(image);
    if (pixbufImage.pngBytes)
        return pixbufImage.pngBytes;
    gchar* buffer = nullptr;
    gsize size = 0;
    GError* raw = nullptr;
    // Light compression: a 4K picture encodes several times faster than at
    // zlib's default, for files about a fifth larger.
    if (!gdk_pixbuf_save_to_buffer(pixbufImage.pixbuf.get(), &buffer, &size, "png", &raw, "compression", "1", nullptr)) {
        GErrorPtr error(raw);
        return std::nullopt;
    }
    // The buffer was allocated by GLib and is freed on return. The string is built with the size,
    // because PNG data contains zero bytes.
    GCharPtr owned(buffer);
    return std::string(buffer, size);
}

void NoPhotoLibrary::requestAddOnlyAuthorization(std::function<void(PhotoAuthorization)> handler)
{
    // The handler runs before this call returns, on the caller's thread.
    handler(PhotoAuthorization::Denied);
}

void NoPhotoLibrary::addPhoto(std::shared_ptr<const DecodedImage>, std::function<void(bool, std::optional<std::string>)> handler)
{
    handler(false, std::string("没有系统相册"));
}

std::filesystem::path GlibPictureFiles::picturesDirectory()
{
    // The lookup gives null when no such folder is configured.
    if (const char* pictures = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES))
        return pictures;
    return std::filesystem::path(g_get_home_dir()) / "Pictures";
}

std::optional<std::string> GlibPictureFiles::createDirectories(const std::filesystem::path& folder)
{
    if (g_mkdir_with_parents(folder.c_str(), 0755) != 0)
        return errnoMessage(errno);
    return std::nullopt;
}

PictureFiles::Written GlibPictureFiles::writeAtomically(const std::filesystem::path& file, const std::string& bytes,
                                                       bool replace)
{
    // The temporary name is short, so that a name near the folder's limit
    // still fits once it is the final name.
    std::string temporary = (file.parent_path() / ".qirelo-XXXXXX").string();
    // The call fills in the X's within `temporary` itself, which later steps rely on for the real
    // name. The file lies beside its target because a rename cannot cross file systems.
    const int fd = g_mkstemp_full(temporary.data(), O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0)
        return {file, errnoMessage(errno)};
    const char* data = bytes.data();
    size_t left = bytes.size();
    int error = 0;
    // write() may take only part of the data: if 4 of 10 bytes go out, the next round starts at
    // the fifth with 6 left. An interrupted call changes nothing and is repeated.
    while (left > 0 && !error) {
        const ssize_t n = write(fd, data, left);
        if (n < 0 && errno != EINTR)
            error = errno;
        else if (n > 0) {
            data += n;
            left -= static_cast<size_t>(n);
        }
    }
    // Syncing before the rename keeps a crash from leaving the final name on a file whose contents
    // never reached the disk.
    if (!error && fsync(fd) != 0)
        error = errno;
    // The descriptor is closed on the error path too, and an earlier error is kept over one from
    // close().
    if (close(fd) != 0 && !error)
        error = errno;
    if (error) {
        g_unlink(temporary.c_str());
        return {file, errnoMessage(error)};
    }
    if (replace) {
        if (rename(temporary.c_str(), file.c_str()) != 0) {
            error = errno;
            g_unlink(temporary.c_str());
            return {file, errnoMessage(error)};
        }
        return {file, std::nullopt};
    }
    // For "a.png" this tries "a.png", "a-2.png", "a-3.png" and so on. Only a taken name moves it
    // on; another error, such as a full disk, would meet the next name as well.
    for (int n = 1; n <= kMaxVariants; ++n) {
        const auto candidate = numberedVariant(file, n);
        if (claimName(temporary, candidate, error))
            return {candidate, std::nullopt};
        if (error != EEXIST)
            break;
    }
    g_unlink(temporary.c_str());
    return {file, errnoMessage(error)};
}

}  // namespace qirelo
