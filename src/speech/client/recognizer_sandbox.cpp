#include "speech/client/recognizer_sandbox.h"

#include <cstdlib>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

#include "base/sanitizers.h"

namespace qirelo {
namespace fs = std::filesystem;

namespace {


// A sanitizer's runtime in the program reads the suppressions its options
// name, and ends the program when it cannot: in a sanitized build those
// files are let in read-only. (The options come from whoever runs the
// tests; a release build never looks at them.)
std::vector<std::string> sanitizerFiles()
{
    std::vector<std::string> files;
    for (const char* variable : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
        const char* value = std::getenv(variable);
        std::string_view options = value ? value : "";
        while (!options.empty()) {
            const auto end = options.find(':');
            const auto option = options.substr(0, end);
            options = end == std::string_view::npos ? std::string_view() : options.substr(end + 1);
            constexpr std::string_view key = "suppressions=";
            if (option.starts_with(key) && option.size() > key.size())
                files.emplace_back(option.substr(key.size()));
        }
    }
    return files;
}

void add(std::vector<std::string>& arguments, std::initializer_list<std::string_view> words)
{
    for (auto word : words)
        arguments.emplace_back(word);
}

}  // namespace

std::vector<std::string> sandboxedCommand(const RecognizerSandbox& sandbox, const fs::path& program)
{
    std::vector<std::string> arguments{sandbox.bwrap.string()};
    // Every namespace its own: no network, no other process to see or
    // signal, no way back out; it ends with the app's end of it.
    add(arguments, {"--unshare-all", "--die-with-parent", "--new-session", "--cap-drop", "ALL"});
    add(arguments, {"--ro-bind", "/usr", "/usr"});
    // The top folders a merged /usr makes links of stay links.
    for (const char* top : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
        struct stat info {};
        if (lstat(top, &info) != 0)
            continue;
        if (S_ISLNK(info.st_mode)) {
            std::error_code error;
            const auto target = fs::read_symlink(top, error);
            if (!error)
                add(arguments, {"--symlink", target.string(), top});
        } else if (S_ISDIR(info.st_mode)) {
            add(arguments, {"--ro-bind", top, top});
        }
    }
    // From /etc, only what the dynamic loader reads, the libraries Debian
    // chooses among (BLAS) and the time zone.
    for (const char* file :
         {"/etc/ld.so.cache", "/etc/ld.so.conf", "/etc/ld.so.conf.d", "/etc/alternatives", "/etc/localtime"})
        add(arguments, {"--ro-bind-try", file, file});
    add(arguments, {"--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp"});
    // The engine sizes its thread pool from the processors' layout.
    add(arguments, {"--ro-bind-try", "/sys/devices/system/cpu", "/sys/devices/system/cpu"});
    const auto ownFolder = program.parent_path().string();
    add(arguments, {"--ro-bind", ownFolder, ownFolder});
    for (const auto& folder : sandbox.readOnly)
        add(arguments, {"--ro-bind-try", folder.string(), folder.string()});
    if constexpr (kSanitizedBuild) {
        for (const auto& file : sanitizerFiles())
            add(arguments, {"--ro-bind-try", file, file});
    }
    add(arguments, {"--", program.string()});
    return arguments;
}

void RecognizerConfinement::confine(RecognizerSandbox sandbox)
{
    std::lock_guard<std::mutex> guard(lock_);
    sandbox_ = std::move(sandbox);
}

std::optional<RecognizerSandbox> RecognizerConfinement::sandbox() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return sandbox_;
}

}  // namespace qirelo
