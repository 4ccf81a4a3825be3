#pragma once

#include <cstdint>
#include <string>

#include <linux/audit.h>

namespace qirelo {

// The architecture seccomp names this build's system calls by; 0 where the
// filter below knows none.
#if defined(__x86_64__)
inline constexpr std::uint32_t kSystemCallArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr std::uint32_t kSystemCallArchitecture = AUDIT_ARCH_AARCH64;
#else
inline constexpr std::uint32_t kSystemCallArchitecture = 0;
#endif

// From this call on, every thread of the recogniser process (and anything
// it might start) is refused, with EPERM, the system calls decoding never
// needs and an exploited model parser would: making sockets (no network,
// no display, no session bus, none of the app's own), running programs,
// tracing or reading other processes' memory, new namespaces and mounts,
// the kernel's keyrings, BPF, perf events, userfaultfd, and typing into a
// terminal (TIOCSTI, TIOCLINUX). clone3 answers ENOSYS, so that threads are
// made through clone, whose flags the filter can read. Calls of another
// architecture's numbering end the process. Empty when the filter is in
// place, else why not (the kernel has no seccomp, a policy refused it).
//
// In a build with a sanitizer, running programs and tracing stay allowed:
// the sanitizer's runtime uses them to report.
//
// Call it before the process reads anything from outside; any thread.
std::string restrictSystemCalls();

}  // namespace qirelo
