#include "glib/locked_state_file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <sys/file.h>
#include <unistd.h>

#include "glib/gobject_ptr.h"

namespace qirelo {
namespace {

// An open descriptor, closed (and so unlocked) when it goes.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::string errnoText(int error)
{
    return g_strerror(error);
}

}  // namespace

std::optional<std::string> LockedStateFile::update(
    const std::function<std::optional<std::string>(const SharedFileContents&)>& change)
{
    if (g_mkdir_with_parents(path_.parent_path().c_str(), 0700) != 0)
        return errnoText(errno);
    const std::string lockPath = path_.string() + ".lock";
    FileDescriptor lock(open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lock.get() < 0)
        return errnoText(errno);
    int locked;
    do {
        locked = flock(lock.get(), LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0)
        return errnoText(errno);

    SharedFileContents contents;
    gchar* raw = nullptr;
    gsize length = 0;
    GError* rawError = nullptr;
    if (g_file_get_contents(path_.c_str(), &raw, &length, &rawError)) {
        GCharPtr text(raw);
        contents.state = SharedFileContents::State::Read;
        contents.text.assign(text.get(), length);
    } else {
        GErrorPtr error(rawError);
        if (!g_error_matches(error.get(), G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
            contents.state = SharedFileContents::State::Unreadable;
            contents.error = errorText(error.get());
        }
    }

    const std::optional<std::string> replacement = change(contents);
    if (!replacement)
        return std::nullopt;
    rawError = nullptr;
    if (!g_file_set_contents_full(path_.c_str(), replacement->data(), static_cast<gssize>(replacement->size()),
                                  GFileSetContentsFlags(G_FILE_SET_CONTENTS_CONSISTENT | G_FILE_SET_CONTENTS_DURABLE), 0600, &rawError)) {
        GErrorPtr error(rawError);
        return errorText(error.get());
    }
    return std::nullopt;
}

}  // namespace qirelo
