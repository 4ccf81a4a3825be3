/*
 * Unpacks a tar or zip archive with libarchive into a given folder and refuses it as soon as one
 * entry breaks the rules on path, type or size. A one-shot Unpacker does the work: run() reads the
 * headers in a loop, and take() turns an entry's name into a path below the folder and passes it
 * to the method for its kind. Problems travel as strings: an empty one lets the loop go on, and
 * other text from take() ends it and reaches the caller unchanged. The byte count is shared across
 * entries.
 */
#include "speech/models/model_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>
#include <algorithm>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

namespace qirelo {
namespace fs = std::filesystem;

namespace {

struct ArchiveDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveDeleter>;

struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// The entry's path made safe to join to the destination, or none: relative,
// without "..", without empty or "." parts in the middle ("./a" is "a").
std::optional<fs::path> safeRelative(const char* name)
{
    if (!name || !*name)
        return std::nullopt;
    const fs::path path(name);
    if (path.is_absolute() || path.has_root_name() || path.has_root_directory())
        return std::nullopt;
    // The path is rebuilt part by part, which also drops a trailing slash, seen here as an empty
    // last part: "a/./b/" becomes "a/b". A name like "./" leaves nothing over, so take() has to
    // ask isTop before it reports a bad path.
    fs::path out;
    for (const auto& part : path) {
        const std::string text = part.string();
        if (text == "..")
            return std::nullopt;
        if (text.empty() || text == ".")
            continue;
        out /= part;
    }
    if (out.empty())
        return std::nullopt;
    return out;
}

// "." or "./": the archive's own top.
bool isTop(const char* name)
{
    return name && (std::strcmp(name, ".") == 0 || std::strcmp(name, "./") == 0);
}

// A symbolic link's target is taken only when it points down from the
// link's own folder: relative, with no ".." at all.
bool pointsDown(const char* target)
{
    if (!target || !*target)
        return false;
    const fs::path path(target);
    if (path.is_absolute() || path.has_root_name() || path.has_root_directory())
        return false;
    for (const auto& part : path) {
        if (part == "..")
            return false;
    }
    return true;
}

std::string writeProblem(int error)
{
    if (error == ENOSPC || error == EDQUOT)
        return "磁盘空间不足";
    return std::string("无法写入模型文件：") + std::strerror(error);
}

const std::string kBroken = "压缩包不完整或已损坏";
const std::string kNoArchive = "无法打开压缩包（不是支持的格式）";

// Whether the file begins as a gzip, bzip2, xz or zip file does.
bool startsLikeAnArchive(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    char head[6] = {};
    in.read(head, sizeof head);
    // gcount() cuts the view to what was read, so a short or unreadable file cannot match on the
    // zeros that fill the buffer.
    const std::string_view bytes(head, static_cast<std::size_t>(in.gcount()));
    for (const std::string_view magic : {std::string_view("\x1f\x8b", 2), std::string_view("BZh", 3),
                                         std::string_view("\xfd" "7zXZ", 5), std::string_view("PK\x03\x04", 4)}) {
        if (bytes.substr(0, magic.size()) == magic)
            return true;
    }
    return false;
}

class Unpacker {
public:
    Unpacker(const fs::path& archivePath, const fs::path& into, const ArchiveLimits& limits,
             const std::function<void(double)>& progress, std::stop_token stop)
        : archivePath_(archivePath), into_(into), limits_(limits), progress_(progress), stop_(std::move(stop))
    {
    }

    std::string run()
    {
        ArchivePtr reader(archive_read_new());
        if (!reader)
            return "内存不足";
        // The reader recognises just the filters and formats enabled here; a file of another kind
        // fails at open or at the first header.
        archive_read_support_filter_gzip(reader.get());
        archive_read_support_filter_bzip2(reader.get());
        archive_read_support_filter_xz(reader.get());
        archive_read_support_format_tar(reader.get());
        archive_read_support_format_gnutar(reader.get());
        archive_read_support_format_zip(reader.get());
        std::error_code ec;
        const auto size = fs::file_size(archivePath_, ec);
        // An unreadable size becomes 0, which turns progress off but does not stop the unpacking.
        archiveSize_ = ec ? 0 : size;
        if (archive_read_open_filename(reader.get(), archivePath_.c_str(), 1 << 16) != ARCHIVE_OK)
            return startsLikeAnArchive(archivePath_) ? kBroken : kNoArchive;
        archive_entry* entry = nullptr;
        std::uint64_t entries = 0;
        while (true) {
            // Moving to the next header skips whatever data of the current entry was left unread,
            // so the link and folder methods need not drain it.
            const int status = archive_read_next_header(reader.get(), &entry);
            if (status == ARCHIVE_EOF)
                break;
            // ARCHIVE_WARN still delivers a usable entry. Below, an uncompressed file already
            // counts as one filter, so more than one means a compression was found.
            if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
                // Something recognised (a compression, a format) that then
                // breaks off is a damaged archive; nothing recognised is
                // no archive at all.
                const bool recognised = entries > 0 || archive_filter_count(reader.get()) > 1
                                        || archive_format(reader.get()) != 0;
                return recognised || startsLikeAnArchive(archivePath_) ? kBroken : kNoArchive;
            }
            if (stop_.stop_requested())
                return kUnpackCancelled;
            // Counted before the entry is taken: with a limit of 100000, entry 100001 is refused
            // without being unpacked.
            if (++entries > limits_.maxEntries)
                return "压缩包里的文件太多";
            if (auto problem = take(reader.get(), entry); !problem.empty())
                return problem;
            // Index -1 asks for the bytes read from the archive file itself, before decompression,
            // so they compare with its size: 50 MB of 200 MB gives 0.25. Reported after a whole
            // entry, so one large file moves it in a single step.
            if (progress_ && archiveSize_ > 0)
                progress_(std::min(1.0, static_cast<double>(archive_filter_bytes(reader.get(), -1)) / archiveSize_));
        }
        if (entries == 0)
            return "压缩包是空的";
        return {};
    }

private:
    std::string take(archive* reader, archive_entry* entry)
    {
        const auto relative = safeRelative(archive_entry_pathname(entry));
        if (!relative && archive_entry_filetype(entry) == AE_IFDIR && isTop(archive_entry_pathname(entry)))
            return {};  // "./": the folder unpacked into
        if (!relative)
        {
            const char* name = archive_entry_pathname(entry);
            return std::string("压缩包里有指向模型文件夹之外的路径：") + (name ? name : "");
        }
        const fs::path target = into_ / *relative;
        // Asked before the file type, because a hard link entry can carry a regular file's type
        // and would then be unpacked as a file of its own.
        if (const char* hardlink = archive_entry_hardlink(entry))
            return takeHardLink(hardlink, target);
        switch (archive_entry_filetype(entry)) {
        case AE_IFDIR:
            return makeDirectories(target);
        case AE_IFREG:
            return takeFile(reader, entry, target);
        case AE_IFLNK:
            return takeSymlink(archive_entry_symlink(entry), target);
        default:
            return "压缩包里有设备文件、管道或套接字：" + relative->string();
        }
    }

    // Folders are made one part at a time, never through a symbolic link.
    std::string makeDirectories(const fs::path& folder)
    {
        fs::path at = into_;
        // For a target directly in into_ the relative path is ".", so the loop just looks at into_
        // itself, which must already exist.
        for (const auto& part : folder.lexically_relative(into_)) {
            at /= part;
            struct stat st {};
            // lstat sees a link as a link, where stat would report the folder behind it. A folder
            // that exists is accepted, so repeated folder entries pass while repeated files are
            // refused.
            if (::lstat(at.c_str(), &st) == 0) {
                if (!S_ISDIR(st.st_mode))
                    return "压缩包里的路径与已解出的文件冲突：" + at.lexically_relative(into_).string();
                continue;
            }
            if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST)
                return writeProblem(errno);
        }
        return {};
    }

    std::string takeFile(archive* reader, archive_entry* entry, const fs::path& target)
    {
        if (archive_entry_size_is_set(entry)) {
            const auto declared = static_cast<std::uint64_t>(std::max<la_int64_t>(0, archive_entry_size(entry)));
            // min keeps the unsigned subtraction from wrapping. With a limit of 100 and 70
            // written, 30 are left, so a declared 31 is refused before the file is created.
            if (declared > limits_.maxTotalBytes - std::min(written_, limits_.maxTotalBytes))
                return "压缩包里的文件太大：" + target.lexically_relative(into_).string();
        }
        if (auto problem = makeDirectories(target.parent_path()); !problem.empty())
            return problem;
        // The file gets a fixed mode instead of the one stored in the archive, so execute bits are
        // not carried over.
        Fd out;
        // O_EXCL|O_NOFOLLOW: never through a link, never over what is there.
        out.fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (out.fd < 0)
            return errno == EEXIST ? "压缩包里有重复的文件：" + target.lexically_relative(into_).string()
                                   : writeProblem(errno);
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        std::uint64_t end = 0;
        while (true) {
            const int status = archive_read_data_block(reader, &block, &size, &offset);
            if (status == ARCHIVE_EOF)
                break;
            if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
                return kBroken;
            if (stop_.stop_requested())
                return kUnpackCancelled;
            // A negative offset becomes a huge number here; the offset < 0 test catches it. The
            // limit is checked again on real data because an entry may declare no size.
            const std::uint64_t blockEnd = static_cast<std::uint64_t>(offset) + size;
            if (offset < 0 || blockEnd > limits_.maxTotalBytes || written_ + size > limits_.maxTotalBytes)
                return "压缩包里的文件太大：" + target.lexically_relative(into_).string();
            const char* bytes = static_cast<const char*>(block);
            std::size_t left = size;
            // Blocks bring their own offset, so a gap between two stays a hole that reads as
            // zeros. pwrite may take fewer bytes than asked, and the loop then continues from
            // there.
            auto at = static_cast<off_t>(offset);
            while (left > 0) {
                const ssize_t n = ::pwrite(out.fd, bytes, left, at);
                if (n < 0) {
                    if (errno == EINTR)
                        continue;
                    return writeProblem(errno);
                }
                bytes += n;
                left -= static_cast<std::size_t>(n);
                at += n;
            }
            written_ += size;
            end = std::max(end, blockEnd);
        }
        // A sparse file's hole at its end; holes count against the limit
        // as if they were data.
        if (archive_entry_size_is_set(entry)) {
            const auto declared = static_cast<std::uint64_t>(std::max<la_int64_t>(0, archive_entry_size(entry)));
            // With 100 declared and the last block ending at 60, the file is extended to 100 and
            // written_ grows by the missing 40.
            if (declared > end) {
                if (::ftruncate(out.fd, static_cast<off_t>(declared)) != 0)
                    return writeProblem(errno);
                written_ += declared - end;
            }
        }
        // Syncing brings out write errors that the system reports late, while the entry can still
        // be refused. EINVAL means this file cannot be synced, which is not a failed write.
        if (::fsync(out.fd) != 0 && errno != EINVAL)
            return writeProblem(errno);
        return {};
    }

    std::string takeSymlink(const char* linkTarget, const fs::path& target)
    {
        if (!pointsDown(linkTarget))
            return "压缩包里有指向模型文件夹之外的符号链接：" + target.lexically_relative(into_).string();
        if (auto problem = makeDirectories(target.parent_path()); !problem.empty())
            return problem;
        // symlink() does not ask whether its target exists, so a link may come before the file it
        // names.
        if (::symlink(linkTarget, target.c_str()) != 0)
            return errno == EEXIST ? "压缩包里有重复的文件：" + target.lexically_relative(into_).string()
                                   : writeProblem(errno);
        return {};
    }

    // A hard link is made a copy of a file unpacked before it; it may not
    // name anything else.
    std::string takeHardLink(const char* linkTarget, const fs::path& target)
    {
        const auto source = safeRelative(linkTarget);
        const std::string shown = target.lexically_relative(into_).string();
        if (!source)
            return "压缩包里有指向模型文件夹之外的硬链接：" + shown;
        struct stat st {};
        const fs::path from = into_ / *source;
        // A name not unpacked yet, a folder or a symbolic link in this place is refused like a
        // path that leads outside.
        if (::lstat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return "压缩包里有指向模型文件夹之外的硬链接：" + shown;
        if (auto problem = makeDirectories(target.parent_path()); !problem.empty())
            return problem;
        // link() gives the same data a second name, so written_ does not grow, and a change made
        // through one name shows under the other.
        if (::link(from.c_str(), target.c_str()) != 0)
            return errno == EEXIST ? "压缩包里有重复的文件：" + shown : writeProblem(errno);
        return {};
    }

    // These references are not owned and must outlive run(); unpackModelArchive ensures it by
    // finishing with the object inside its own call.
    const fs::path& archivePath_;
    const fs::path& into_;
    const ArchiveLimits& limits_;
    const std::function<void(double)>& progress_;
    std::stop_token stop_;
    std::uint64_t archiveSize_ = 0;
    std::uint64_t written_ = 0;
};

}  // namespace

std::string unpackModelArchive(const fs::path& archive, const fs::path& into, const ArchiveLimits& limits,
                               const std::function<void(double)>& progress, std::stop_token stop)
{
    return Unpacker(archive, into, limits, progress, std::move(stop)).run();
}

bool looksLikeModelArchive(const fs::path& file)
{
    const std::string name = file.filename().string();
    for (const auto suffix : kModelArchiveSuffixes) {
        // The strict size test refuses a bare suffix: ".zip" is not an archive name, "a.zip" is.
        // Case matters.
        if (name.size() > suffix.size() && name.ends_with(suffix))
            return true;
    }
    return false;
}

}  // namespace qirelo
