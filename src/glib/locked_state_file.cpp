#include "glib/locked_state_file.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <sys/file.h>
#include <sys/stat.h>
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

// A wait for the lock in the kernel's queue, on a thread of its own so that
// the caller can give it up. The thread holds a duplicate of the lock's
// descriptor: the lock it takes is the caller's, or, once the caller gave
// up, let go of at once.
struct LockedStateFile::LockWait {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;   // under lock
    bool abandoned = false;  // under lock
    int error = 0;           // under lock

    static void run(std::shared_ptr<LockWait> wait, int fd)
    {
        int result;
        do {
            result = flock(fd, LOCK_EX);
        } while (result != 0 && errno == EINTR);
        const int error = result == 0 ? 0 : errno;
        std::lock_guard<std::mutex> guard(wait->lock);
        wait->finished = true;
        wait->error = error;
        if (wait->abandoned && result == 0)
            flock(fd, LOCK_UN);
        close(fd);
        wait->done.notify_all();
    }
};

std::optional<std::string> LockedStateFile::lockWithin(int fd, std::chrono::milliseconds limit)
{
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        return std::nullopt;
    if (errno != EWOULDBLOCK && errno != EINTR)
        return errnoText(errno);
    // A wait given up earlier that still has not got the lock: the holder
    // still holds it, and one waiting thread is enough.
    if (lastWait_) {
        std::lock_guard<std::mutex> guard(lastWait_->lock);
        if (!lastWait_->finished)
            return std::string("另一个进程一直占用着它");
    }
    const int duplicate = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0)
        return errnoText(errno);
    auto wait = std::make_shared<LockWait>();
    std::thread(LockWait::run, wait, duplicate).detach();
    std::unique_lock<std::mutex> guard(wait->lock);
    if (!wait->done.wait_for(guard, limit, [&] { return wait->finished; })) {
        wait->abandoned = true;
        lastWait_ = wait;
        return std::string("另一个进程一直占用着它");
    }
    if (wait->error != 0)
        return errnoText(wait->error);
    return std::nullopt;
}

namespace {

// What the file holds: read through a descriptor that follows no link and
// blocks on nothing, from a regular file of at most kMaxBytes.
SharedFileContents readContents(const std::filesystem::path& path)
{
    SharedFileContents contents;
    FileDescriptor file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) {
        if (errno != ENOENT) {
            contents.state = SharedFileContents::State::Unreadable;
            contents.error = errno == ELOOP ? std::string("它是一个符号链接") : errnoText(errno);
        }
        return contents;
    }
    struct stat info {};
    if (fstat(file.get(), &info) != 0) {
        contents.state = SharedFileContents::State::Unreadable;
        contents.error = errnoText(errno);
        return contents;
    }
    if (!S_ISREG(info.st_mode)) {
        contents.state = SharedFileContents::State::Unreadable;
        contents.error = "它不是普通文件";
        return contents;
    }
    if (info.st_size > static_cast<off_t>(LockedStateFile::kMaxBytes)) {
        contents.state = SharedFileContents::State::Unreadable;
        contents.error = "它超过了 " + std::to_string(LockedStateFile::kMaxBytes >> 20) + " MiB";
        return contents;
    }
    // Read one byte past the limit: a file that grows meanwhile is refused
    // all the same.
    std::string text(static_cast<size_t>(info.st_size) + 1, '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = read(file.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            contents.state = SharedFileContents::State::Unreadable;
            contents.error = errnoText(errno);
            return contents;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
        if (got == text.size() && got <= LockedStateFile::kMaxBytes)
            text.resize(std::min(text.size() * 2, LockedStateFile::kMaxBytes + 1));
    }
    if (got > LockedStateFile::kMaxBytes) {
        contents.state = SharedFileContents::State::Unreadable;
        contents.error = "它超过了 " + std::to_string(LockedStateFile::kMaxBytes >> 20) + " MiB";
        return contents;
    }
    text.resize(got);
    contents.state = SharedFileContents::State::Read;
    contents.text = std::move(text);
    return contents;
}

}  // namespace

std::optional<std::string> LockedStateFile::update(
    const std::function<std::optional<std::string>(const SharedFileContents&)>& change)
{
    if (g_mkdir_with_parents(path_.parent_path().c_str(), 0700) != 0)
        return errnoText(errno);
    const std::string lockPath = path_.string() + ".lock";
    FileDescriptor lock(open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (lock.get() < 0)
        return errnoText(errno);
    struct stat lockInfo {};
    if (fstat(lock.get(), &lockInfo) != 0)
        return errnoText(errno);
    if (!S_ISREG(lockInfo.st_mode))
        return std::string("锁文件不是普通文件");
    if (auto problem = lockWithin(lock.get(), kLockWait))
        return problem;

    const SharedFileContents contents = readContents(path_);
    const std::optional<std::string> replacement = change(contents);
    if (!replacement)
        return std::nullopt;
    GError* rawError = nullptr;
    if (!g_file_set_contents_full(path_.c_str(), replacement->data(), static_cast<gssize>(replacement->size()),
                                  GFileSetContentsFlags(G_FILE_SET_CONTENTS_CONSISTENT | G_FILE_SET_CONTENTS_DURABLE), 0600, &rawError)) {
        GErrorPtr error(rawError);
        return errorText(error.get());
    }
    return std::nullopt;
}

}  // namespace qirelo
