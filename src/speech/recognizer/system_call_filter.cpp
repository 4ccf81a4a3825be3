/*
 * Builds a classic BPF program that the kernel runs on each system call, and installs it for the
 * whole process. The program checks the architecture first, because call numbers mean nothing
 * without it, then compares the number with a list of refused calls, and looks at arguments only
 * for clone and ioctl. Whatever matches nothing is allowed. An installed filter cannot be taken
 * off again.
 */
#include "speech/recognizer/system_call_filter.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/sanitizers.h"

namespace qirelo {

namespace {



// The low 16 bits of the return value carry the errno the caller sees; the call itself is not
// carried out.
constexpr std::uint32_t kRefuse = SECCOMP_RET_ERRNO | EPERM;
constexpr std::uint32_t kUnknown = SECCOMP_RET_ERRNO | ENOSYS;

// These flags all lie in the low 32 bits, the part loadArgument reads.
constexpr std::uint32_t kNewNamespaces = CLONE_NEWNS | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWIPC |
                                         CLONE_NEWUTS | CLONE_NEWCGROUP;

std::vector<long> refusedCalls()
{
    std::vector<long> calls{
        SYS_socket,          SYS_ptrace,        SYS_process_vm_readv, SYS_process_vm_writev, SYS_mount,
        SYS_umount2,         SYS_pivot_root,    SYS_chroot,           SYS_unshare,           SYS_setns,
        SYS_keyctl,          SYS_add_key,       SYS_request_key,      SYS_bpf,               SYS_perf_event_open,
        SYS_userfaultfd,     SYS_open_by_handle_at, SYS_name_to_handle_at, SYS_execve,      SYS_execveat,
#ifdef SYS_open_tree
        SYS_open_tree,       SYS_move_mount,    SYS_fsopen,           SYS_fsconfig,          SYS_fsmount,
        SYS_fspick,
#endif
#ifdef SYS_mount_setattr
        SYS_mount_setattr,
#endif
    };
    // Must match what the sanitizer's runtime needs; other builds refuse these three as well.
    if constexpr (kSanitizedBuild) {
        std::erase_if(calls, [](long call) {
            return call == SYS_execve || call == SYS_execveat || call == SYS_ptrace;
        });
    }
    return calls;
}

// Loads the low 32 bits of argument `index` (both architectures above are
// little-endian: they come first).
sock_filter loadArgument(unsigned index)
{
    // With args at offset 16, index 1 gives 16 + 8 = 24.
    return BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                    static_cast<std::uint32_t>(offsetof(seccomp_data, args) + index * sizeof(std::uint64_t)));
}

std::vector<sock_filter> filterProgram()
{
    // The two last numbers of a jump are how many instructions to skip when the test holds and
    // when it fails. Here a matching architecture skips the kill.
    std::vector<sock_filter> code{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kSystemCallArchitecture, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
#if defined(__x86_64__)
    // The x32 numbering is another way into the same calls.
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
#endif
    // Each call adds a test and its return, and a mismatch skips just that return, so the list can
    // grow without touching other jumps. The accumulator still holds the call number afterwards.
    for (const long call : refusedCalls()) {
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 1));
        code.push_back(BPF_STMT(BPF_RET | BPF_K, kRefuse));
    }
    // clone3 passes its flags in a structure behind a pointer, which a filter cannot follow.
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, kUnknown));
    // clone: no flag that makes a namespace (the accumulator is reloaded
    // with the call's number on the way out).
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 4));
    code.push_back(loadArgument(0));
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kNewNamespaces, 0, 1));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, kRefuse));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    // ioctl: not the two requests that type into a terminal.
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ioctl, 0, 5));
    code.push_back(loadArgument(1));
    // TIOCSTI skips 2 and TIOCLINUX skips 1, both landing on the refusal; any other call skipped 5
    // to the final allow. Adding an instruction here means recounting these.
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TIOCSTI, 2, 0));
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TIOCLINUX, 1, 0));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, kRefuse));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    return code;
}

}  // namespace

std::string restrictSystemCalls()
{
    if (!kSystemCallArchitecture)
        return "此处理器架构上没有系统调用过滤";
    auto code = filterProgram();
    const sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
    // Has to come first: without it the kernel lets only a privileged process install a filter.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return std::string("无法设置 no_new_privs：") + std::strerror(errno);
    // TSYNC puts the filter on all threads already running, or on none.
    if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) != 0)
        return std::string("无法启用系统调用过滤：") + std::strerror(errno);
    return {};
}

}  // namespace qirelo
