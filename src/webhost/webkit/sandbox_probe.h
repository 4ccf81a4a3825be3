#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace qirelo {

// Whether WebKit's bubblewrap sandbox can be built on this system, found out
// the way WebKit builds it: the tools it runs are looked for, and bwrap is
// run once with the namespaces and mounts the web process gets. A kernel
// switch, a chroot, a seccomp policy or an AppArmor rule that refuses
// unprivileged user namespaces makes that run fail as it would make the web
// process's fail.
//
// Made, asked and destroyed on the main thread; the probe runs on a thread
// of its own from construction, so that it is over (a few milliseconds)
// before the first web view is made.
class SandboxProbe {
public:
    SandboxProbe();
    // Ends a probe still running (its bwrap is killed) and waits for it.
    ~SandboxProbe();

    SandboxProbe(const SandboxProbe&) = delete;
    SandboxProbe& operator=(const SandboxProbe&) = delete;

    struct Result {
        std::optional<std::string> refusal;  // why the sandbox cannot be built; none when it can
        std::chrono::microseconds cost{};    // how long the probe took
    };

    // The probe's result, waiting for it at most `limit`. None when it has not
    // answered by then (a system too busy to start bwrap in time).
    std::optional<Result> result(std::chrono::milliseconds limit);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace qirelo
