/*
 * Maps page-scheme addresses to files below one root directory, and file addresses below that root
 * back to page addresses. Both directions drop the query, match the prefix and host without regard
 * to case, decode the path segment by segment, and compare canonical paths, so a symbolic link is
 * judged by where it leads. The optional root is the only state; it is canonicalised anew on each
 * call, and without it no address leads to a file.
 */
#include "webhost/page_files.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

namespace qirelo {
namespace fs = std::filesystem;

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string lower(std::string_view s)
{
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Cuts the query and the fragment off a URI.
std::string_view withoutQuery(std::string_view uri)
{
    const auto cut = uri.find_first_of("?#");
    return cut == std::string_view::npos ? uri : uri.substr(0, cut);
}

// Compares whole components, so /srv/page2 is not within /srv/page, as a plain string prefix would
// have it; a path is within itself. Both paths must already be canonical, since a ".." or a
// symbolic link is compared here like an ordinary name.
bool isWithin(const fs::path& inner, const fs::path& outer)
{
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        if (i == inner.end() || *i != *o)
            return false;
    }
    return true;
}

// The decoded, checked path segments of a page path; none when a segment is
// "..", or holds a "/" or NUL once decoded.
std::optional<fs::path> safeRelativePath(std::string_view encodedPath)
{
    fs::path relative;
    size_t start = 0;
    while (start <= encodedPath.size()) {
        size_t end = encodedPath.find('/', start);
        if (end == std::string_view::npos)
            end = encodedPath.size();
        // The path is split first and each segment decoded once: "a%2Fb" is one segment that turns
        // into "a/b" and is refused, while "%252e" becomes the literal name "%2e" and is not
        // decoded again.
        const auto segment = percentDecode(encodedPath.substr(start, end - start));
        if (!segment || segment->find('/') != std::string::npos)
            return std::nullopt;
        if (*segment == "..")
            return std::nullopt;
        // Empty and "." segments vanish: "/a//./b" gives a/b, and "/" gives an empty path, which
        // stands for the root itself.
        if (!segment->empty() && *segment != ".")
            relative /= *segment;
        start = end + 1;
    }
    return relative;
}

// Works byte by byte, so a UTF-8 "é" becomes "%C3%A9". A "/" would be escaped too, so the caller
// passes one path component at a time.
std::string percentEncodeSegment(std::string_view segment)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : segment) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size())
                return std::nullopt;
            const int hi = hexValue(text[i + 1]);
            const int lo = hexValue(text[i + 2]);
            if (hi < 0 || lo < 0)
                return std::nullopt;
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        // Checked after decoding, so a raw NUL fails as "%00" does. A NUL would end the file name
        // early in system calls.
        if (c == '\0')
            return std::nullopt;
        out += c;
    }
    return out;
}

std::string mimeTypeForPath(const fs::path& path)
{
    // The array size must match the number of rows: a spare row would hold an empty suffix, which
    // matches a file without an extension and gives it an empty type.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 24> types{{
        {".html", "text/html"}, {".htm", "text/html"}, {".js", "text/javascript"},
        {".mjs", "text/javascript"}, {".css", "text/css"}, {".json", "application/json"},
        {".map", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
        {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
        {".webp", "image/webp"}, {".ico", "image/vnd.microsoft.icon"}, {".wasm", "application/wasm"},
        {".woff", "font/woff"}, {".woff2", "font/woff2"}, {".ttf", "font/ttf"},
        {".otf", "font/otf"}, {".txt", "text/plain"}, {".mp3", "audio/mpeg"},
        {".wav", "audio/wav"}, {".mp4", "video/mp4"}, {".webm", "video/webm"},
    }};
    const std::string ext = lower(path.extension().string());
    for (const auto& [suffix, type] : types) {
        if (ext == suffix)
            return std::string(type);
    }
    return "application/octet-stream";
}

PageFiles::PageFiles(std::optional<fs::path> root)
    : root_(std::move(root))
{
}

std::string PageFiles::entryUri() const
{
    return std::string(kScheme) + "://" + std::string(kHost) + "/index.html";
}

SchemeResponse PageFiles::resolve(std::string_view uri) const
{
    using Status = SchemeResponse::Status;
    uri = withoutQuery(uri);

    const std::string prefix = std::string(kScheme) + "://";
    if (uri.size() < prefix.size() || lower(uri.substr(0, prefix.size())) != prefix)
        return {Status::Forbidden, {}, {}};
    std::string_view rest = uri.substr(prefix.size());
    const auto slash = rest.find('/');
    const std::string_view host = rest.substr(0, slash);
    if (lower(host) != kHost)
        return {Status::Forbidden, {}, {}};
    const std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);

    if (!root_)
        return {Status::NotFound, {}, {}};
    const auto relative = safeRelativePath(path);
    if (!relative)
        return {Status::Forbidden, {}, {}};

    std::error_code ec;
    // canonical needs the path to exist, so a missing root or file sets ec and is answered
    // NotFound. The root is resolved too, as otherwise a root reached through a link would not
    // contain its own files.
    const fs::path root = fs::canonical(*root_, ec);
    if (ec)
        return {Status::NotFound, {}, {}};
    fs::path target = fs::canonical(root / *relative, ec);
    if (ec)
        return {Status::NotFound, {}, {}};
    if (!isWithin(target, root))
        return {Status::Forbidden, {}, {}};
    if (fs::is_directory(target, ec)) {
        // The index.html may itself be a link that leaves the root, so the new target has to pass
        // isWithin again.
        target = fs::canonical(target / "index.html", ec);
        if (ec)
            return {Status::NotFound, {}, {}};
        if (!isWithin(target, root))
            return {Status::Forbidden, {}, {}};
    }
    if (!fs::is_regular_file(target, ec))
        return {Status::NotFound, {}, {}};
    return {Status::Ok, target, mimeTypeForPath(target)};
}

std::optional<std::string> PageFiles::pageUriForFileUri(std::string_view uri) const
{
    if (!root_)
        return std::nullopt;
    uri = withoutQuery(uri);
    static constexpr std::string_view filePrefix = "file://";
    if (uri.size() < filePrefix.size() || lower(uri.substr(0, filePrefix.size())) != filePrefix)
        return std::nullopt;
    std::string_view rest = uri.substr(filePrefix.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && lower(host) != "localhost")
        return std::nullopt;
    const auto relativeToFs = safeRelativePath(rest.substr(slash));
    if (!relativeToFs)
        return std::nullopt;

    std::error_code ec;
    const fs::path root = fs::canonical(*root_, ec);
    if (ec)
        return std::nullopt;
    // Unlike canonical in resolve, weakly_canonical accepts a tail that does not exist, so a
    // missing file still gets a page address.
    const fs::path target = fs::weakly_canonical(fs::path("/") / *relativeToFs, ec);
    if (ec || !isWithin(target, root))
        return std::nullopt;

    std::string page = std::string(kScheme) + "://" + std::string(kHost);
    const fs::path below = target.lexically_relative(root);
    for (const auto& part : below) {
        if (part == ".")
            continue;
        page += '/';
        page += percentEncodeSegment(part.string());
    }
    if (below.empty() || below == ".")
        page += '/';
    return page;
}

}  // namespace qirelo
