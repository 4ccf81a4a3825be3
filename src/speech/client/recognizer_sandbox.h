#pragma once

// The sandbox the recogniser process runs in where bubblewrap can build
// one. The process reads outside data (a downloaded model) with large
// native libraries, so it gets no more than that work needs: no network
// (nor the display's or the session bus's sockets, which a namespace of
// its own also hides), the system's programs and libraries, its own folder
// (its engine's libraries lie beside it) and the model folders read-only, nothing else of the home folder, a
// /tmp, /proc and /dev of its own, no capabilities, and a session of its
// own (no way to type into the terminal the app was started from).

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qirelo {

struct RecognizerSandbox {
    std::filesystem::path bwrap;                       // the bubblewrap program
    std::vector<std::filesystem::path> readOnly;  // the model folders; those missing are left out

    bool operator==(const RecognizerSandbox&) const = default;
};

// bwrap's arguments (its own name first) that run `program`, with no
// arguments of its own, in `sandbox`. The descriptors the caller leaves
// open reach the program as they are. Reads what the system's top folders
// are (merged /usr or not); any thread.
std::vector<std::string> sandboxedCommand(const RecognizerSandbox& sandbox, const std::filesystem::path& program);

// The sandbox recognisers start in from now on: none until the system has
// said it can build one. Any thread.
class RecognizerConfinement {
public:
    void confine(RecognizerSandbox sandbox);
    std::optional<RecognizerSandbox> sandbox() const;

private:
    mutable std::mutex lock_;
    std::optional<RecognizerSandbox> sandbox_;  // under lock_
};

}  // namespace qirelo
