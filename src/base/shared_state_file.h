#pragma once

#include <functional>
#include <optional>
#include <string>

namespace qirelo {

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

}  // namespace qirelo
