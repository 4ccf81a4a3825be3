// The page scheme's path resolution: whatever the request, what it serves is
// a file inside the page folder.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "webhost/page_files.h"

namespace fs = std::filesystem;

namespace {

// A page folder with a file, a sub-folder, and links pointing in and out.
const fs::path& fixture()
{
    static const fs::path root = [] {
        std::string pattern = (fs::temp_directory_path() / "qirelo-fuzz-XXXXXX").string();
        const fs::path base = mkdtemp(pattern.data());
        fs::create_directories(base / "www/sub");
        std::ofstream(base / "www/index.html") << "x";
        std::ofstream(base / "www/sub/a.js") << "x";
        std::ofstream(base / "secret.txt") << "x";
        fs::create_symlink(base / "secret.txt", base / "www/out.txt");
        fs::create_symlink(base, base / "www/up");
        return fs::canonical(base / "www");
    }();
    return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const qirelo::PageFiles files(fixture());
    for (const std::string& uri : {text, "qireloai://app/" + text}) {
        const auto response = files.resolve(uri);
        if (response.status == qirelo::SchemeResponse::Status::Ok) {
            const auto relative = response.file.lexically_relative(fixture());
            if (relative.empty() || *relative.begin() == ".." || !fs::is_regular_file(response.file))
                __builtin_trap();
        }
    }
    if (auto page = files.pageUriForFileUri(text)) {
        if (files.resolve(*page).status == qirelo::SchemeResponse::Status::Forbidden)
            __builtin_trap();
    }
    return 0;
}
