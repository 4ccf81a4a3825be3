#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "webhost/web_engine.h"

namespace qirelo {

// The packaged page is served through a URI scheme of the application's own,
// qireloai://app/<path>, from inside the page directory and nowhere else: a
// file:// page could pull scripts and images from anywhere on disk.
class PageFiles {
public:
    static constexpr std::string_view kScheme = "qireloai";
    static constexpr std::string_view kHost = "app";

    // The origin of the page's documents: "qireloai://app".
    static std::string origin() { return std::string(kScheme) + "://" + std::string(kHost); }

    explicit PageFiles(std::optional<std::filesystem::path> root);

    std::string entryUri() const;

    // Answers one request to the scheme. Anything that would lead outside the
    // page directory (".." in any encoding, a symbolic link pointing out, a
    // foreign host) is refused; a missing file is not found.
    SchemeResponse resolve(std::string_view uri) const;

    // The page-scheme address of a file:// URI that names a file inside the
    // page directory; none for every other URI.
    std::optional<std::string> pageUriForFileUri(std::string_view uri) const;

private:
    std::optional<std::filesystem::path> root_;
};

// Percent-decoding; none for a malformed escape or a decoded NUL byte.
std::optional<std::string> percentDecode(std::string_view text);

// The MIME type served for a file name, by its extension.
std::string mimeTypeForPath(const std::filesystem::path& path);

}  // namespace qirelo
