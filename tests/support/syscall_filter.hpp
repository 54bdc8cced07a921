// Running test code where some system calls fail as an older kernel, another file system or a
// service's system call filter would make them fail.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace testsupport {

// Runs `fn` in a child process under a seccomp filter. `rules` follow the filter's start, which
// lets every call of another architecture through and loads the call's number; they end in a
// return. fn's result, or 125 when no filter can be set (not on x86-64).
inline int run_filtered(std::vector<sock_filter> rules, const std::function<int()>& fn) {
#if defined(__x86_64__)
  std::vector<sock_filter> prog = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  prog.insert(prog.end(), rules.begin(), rules.end());
  pid_t pid = ::fork();
  if (pid == 0) {
    sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0) {
      ::_exit(125);
    }
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#else
  (void)rules;
  (void)fn;
  return 125;
#endif
}

// Runs `fn` where getxattrat (system call 464 on x86-64, Linux 6.13 and later) fails with `error`,
// as it does on older kernels (ENOSYS) or under a service's filter (EPERM). As run_filtered.
inline int run_refusing_getxattrat(uint32_t error, const std::function<int()>& fn) {
  return run_filtered({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 464, 0, 1),
                       BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | error),
                       BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)},
                      fn);
}

}  // namespace testsupport
