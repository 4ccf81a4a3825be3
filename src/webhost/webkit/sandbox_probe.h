#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/liveness.h"
#include "base/main_queue.h"

namespace qirelo {

// Whether WebKit's bubblewrap sandbox can be built on this system, found out
// the way WebKit builds it: the tools it runs are looked for, and bwrap is
// run once with the namespaces and mounts the web process gets. A kernel
// switch, a chroot, a seccomp policy or an AppArmor rule that refuses
// unprivileged user namespaces makes that run fail as it would make the web
// process's fail.
//
// Made and destroyed on the main thread. The probe runs on a thread of its
// own from construction (bwrap started with posix_spawn, its error output
// read and the process reaped there); the answer is posted to the main queue
// and never comes after the probe has gone. Nothing on the main thread waits
// for bwrap: destroying a probe still running kills its bwrap (with what
// bwrap made so far), and the thread, which only has that process to reap,
// ends at once.
class SandboxProbe {
public:
    struct Result {
        std::optional<std::string> refusal;  // why the sandbox cannot be built; none when it can
        std::chrono::microseconds cost{};    // how long the probe took
    };
    using Answer = std::function<void(Result)>;

    // `searchPath` is the list of folders the tools are looked for in, as
    // PATH lists them; none takes the environment's PATH.
    SandboxProbe(MainQueue& mainQueue, Answer answer, std::optional<std::string> searchPath = std::nullopt);
    ~SandboxProbe();

    SandboxProbe(const SandboxProbe&) = delete;
    SandboxProbe& operator=(const SandboxProbe&) = delete;

    struct State;

private:
    Liveness liveness_;  // before the state, which takes its token
    std::shared_ptr<State> state_;
};

}  // namespace qirelo
