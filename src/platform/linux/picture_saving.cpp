/*
 * Decodes picture bytes into a pixbuf, turns pixbufs back into PNG, and puts files on disk through
 * GLib. Input that was already PNG travels along with the decoded pixels, so encoding hands back
 * those exact bytes, and only other formats are compressed anew. Where a photo library would be
 * asked, the answer is an immediate refusal. Encoding reports failure as an empty optional,
 * whereas for file writes the empty optional means success and a value is the error text.
 */
#include "platform/linux/picture_saving.h"

#include <cstring>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <glib/gstdio.h>

#include "platform/linux/gobject_ptr.h"

namespace qirelo {
namespace {

class PixbufImage : public DecodedImage {
public:
    PixbufImage(GObjectPtr<GdkPixbuf> pixbuf, std::optional<std::string> pngBytes)
        : pixbuf(std::move(pixbuf)), pngBytes(std::move(pngBytes)) {}

    GObjectPtr<GdkPixbuf> pixbuf;
    std::optional<std::string> pngBytes;  // the input, when it was a PNG
};

// Compares only the eight signature bytes, not the array's terminating zero. The size test comes
// first so that memcmp cannot read past a short input.
bool looksLikePng(const std::string& bytes)
{
    static constexpr char signature[] = "\x89PNG\r\n\x1a\n";
    return bytes.size() > 8 && std::memcmp(bytes.data(), signature, 8) == 0;
}

}  // namespace

std::shared_ptr<const DecodedImage> PixbufCodec::decode(std::string bytes)
{
    if (bytes.empty())
        return nullptr;
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
    GError* raw = nullptr;
    const bool written = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data()),
                                                 bytes.size(), &raw);
    GErrorPtr writeError(raw);
    // GLib wants a null error pointer before each call; the earlier error, if there was one, now
    // belongs to writeError.
    raw = nullptr;
    // Closing comes even after a failed write, because a loader must be closed before it is
    // released. It can also fail by itself, for instance on a truncated picture.
    const bool closed = gdk_pixbuf_loader_close(loader.get(), &raw);
    GErrorPtr closeError(raw);
    if (!written || !closed)
        return nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (!pixbuf)
        return nullptr;
    GdkPixbufFormat* format = gdk_pixbuf_loader_get_format(loader.get());
    GCharPtr formatName(format ? gdk_pixbuf_format_get_name(format) : nullptr);
    const bool png = formatName && std::strcmp(formatName.get(), "png") == 0 && looksLikePng(bytes);
    // The loader owns the pixbuf, so a reference of our own is taken to outlive it. The bytes are
    // moved only now, after looksLikePng has read them.
    return std::make_shared<PixbufImage>(retain(pixbuf), png ? std::optional<std::string>(std::move(bytes)) : std::nullopt);
}

std::optional<std::string> PixbufCodec::encodePng(const DecodedImage& image)
{
    // Unchecked cast: the image must have come from decode().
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
    // GLib allocated the buffer, which is freed on return. The copy goes by size since PNG data
    // contains zero bytes.
    GCharPtr owned(buffer);
    return std::string(buffer, size);
}

void NoPhotoLibrary::requestAddOnlyAuthorization(std::function<void(PhotoAuthorization)> handler)
{
    // The handler runs before this returns.
    handler(PhotoAuthorization::Denied);
}

void NoPhotoLibrary::addPhoto(std::shared_ptr<const DecodedImage>, std::function<void(bool, std::optional<std::string>)> handler)
{
    handler(false, std::string("没有系统相册"));
}

std::filesystem::path GlibPictureFiles::picturesDirectory()
{
    if (const char* pictures = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES))
        return pictures;
    return std::filesystem::path(g_get_home_dir()) / "Pictures";
}

void GlibPictureFiles::createDirectories(const std::filesystem::path& folder)
{
    g_mkdir_with_parents(folder.c_str(), 0755);
}

std::optional<std::string> GlibPictureFiles::writeAtomically(const std::filesystem::path& file, const std::string& bytes)
{
    GError* raw = nullptr;
    // A temporary file in the same folder, flushed and renamed over the target.
    if (g_file_set_contents_full(file.c_str(), bytes.data(), static_cast<gssize>(bytes.size()),
                                 G_FILE_SET_CONTENTS_CONSISTENT, 0644, &raw))
        return std::nullopt;
    GErrorPtr error(raw);
    return std::string(error && error->message ? error->message : "未知错误");
}

}  // namespace qirelo
