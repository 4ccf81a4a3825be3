#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qirelo {

// A delayed notification the page was told exists, kept until it is shown.
struct PendingNotification {
    std::string id;  // a UUID, also the name of its desktop timer
    std::string title;
    std::string body;
    std::int64_t dueMs = 0;  // wall-clock time to show it, ms since 1970 UTC
    // While a delivery shows it: the wall-clock time its claim runs out, so
    // that a delivery that died lets another show it. 0: nobody's.
    std::int64_t leaseUntilMs = 0;

    bool operator==(const PendingNotification&) const = default;
};

// What a shared file held when it was opened for a change.
struct SharedFileContents {
    enum class State { Missing, Read, Unreadable };
    State state = State::Missing;
    std::string text;   // with Read
    std::string error;  // with Unreadable
};

// A small file that several processes of the application read and change.
// Blocking: never call it on the main thread.
class SharedStateFile {
public:
    virtual ~SharedStateFile() = default;
    // Holds the file's lock across processes while `change` runs on what the
    // file holds now, then replaces the file atomically with what `change`
    // returns (nothing: left as it is). None on success, else why the lock,
    // the read or the write failed.
    virtual std::optional<std::string> update(
        const std::function<std::optional<std::string>(const SharedFileContents&)>& change) = 0;
};

// Asks the desktop's service manager to start the application's own delivery
// of one stored notification at its time, whether or not the app still runs.
// Returns at once; the hand-over happens off the calling thread.
class NotificationWakeups {
public:
    virtual ~NotificationWakeups() = default;
    virtual void schedule(const PendingNotification& notification) = 0;
};

}  // namespace qirelo
