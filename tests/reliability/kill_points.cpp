/*
 * Stops a process part-way through its work so that a test can inspect what it leaves behind. One
 * way is from outside: a parent forks a child and kills it after a delay, which a timing of the
 * same operation can help to choose. The other is from inside: a seccomp filter, built by one
 * shared helper, intercepts chosen system calls, and either a signal handler or a supervisor
 * thread counts them. A seccomp filter cannot be removed once installed, so the inside variants
 * belong in a forked child.
 */
#include "tests/reliability/kill_points.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <tuple>

namespace testsupport {
namespace {

// Globals because a signal handler takes no argument of ours; both are set before the filter can
// raise the first SIGSYS.
int g_nth = 0;
int g_seen = 0;

void on_sigsys(int, siginfo_t*, void* context) {
  if (++g_seen == g_nth) ::syscall(SYS_kill, ::getpid(), SIGKILL);
#if defined(__x86_64__)
  // The trapped call was not made: it answers 0.
  static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RAX] = 0;
#else
  (void)context;
#endif
}

#if defined(__x86_64__)
// The filter that sends the calls `numbers` of the native architecture to `ret`.
std::vector<sock_filter> filter_for(std::initializer_list<long> numbers, uint32_t ret) {
  // Jump offsets count instructions to skip: on x86-64 the 1 steps over the ALLOW, while a call of
  // another architecture, whose numbers mean other calls, is let through.
  std::vector<sock_filter> prog = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (long nr : numbers) {
    // A match falls through to the return of `ret`; otherwise one instruction is skipped to the
    // next comparison. Two numbers give 4 + 2 * 2 + 1 = 9 instructions.
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1));
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, ret));
  }
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return prog;
}
#endif

void wait_until(std::chrono::steady_clock::time_point deadline) {
  // A busy wait: sleeping would round short delays up to the scheduler's tick.
  while (std::chrono::steady_clock::now() < deadline) {
  }
}

}  // namespace

bool run_and_kill(const std::function<void()>& op, std::chrono::nanoseconds delay) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    // The byte starts the parent's clock, so the time spent in fork does not count towards the
    // delay.
    if (::write(ready[1], "x", 1) != 1) ::_exit(2);
    op();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c;
  // If the child dies before writing, the read meets end of file, since the parent has closed its
  // own write end, and no delay is waited.
  bool started = ::read(ready[0], &c, 1) == 1;
  auto begun = std::chrono::steady_clock::now();
  ::close(ready[0]);
  if (started) wait_until(begun + delay);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A finished child keeps its pid until waitpid, so a late kill hits no other process and its
  // normal exit yields false.
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

std::chrono::nanoseconds time_in_child(const std::function<void()>& op) {
  std::chrono::nanoseconds best = std::chrono::hours(1);
  for (int i = 0; i < 3; ++i) {
    auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
      op();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Fork and reaping are included; taking the minimum discards runs slowed by other load.
    best = std::min<std::chrono::nanoseconds>(best, std::chrono::steady_clock::now() - start);
  }
  return best;
}

bool syscall_kills_supported() {
#if defined(__x86_64__) && defined(SECCOMP_RET_TRAP)
  return true;
#else
  return false;
#endif
}

void kill_at_syscall(std::initializer_list<long> numbers, int nth) {
#if defined(__x86_64__)
  g_nth = nth;
  g_seen = 0;
  struct sigaction sa {};
  sa.sa_sigaction = on_sigsys;
  // SA_SIGINFO passes the handler the context through which it sets the call's result.
  sa.sa_flags = SA_SIGINFO;
  ::sigaction(SIGSYS, &sa, nullptr);
  std::vector<sock_filter> prog = filter_for(numbers, SECCOMP_RET_TRAP);
  sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0) {
    ::_exit(3);
  }
#else
  (void)numbers;
  (void)nth;
  ::_exit(3);
#endif
}

bool kill_at_call(std::initializer_list<long> numbers, int nth) {
#if defined(__x86_64__) && defined(SECCOMP_FILTER_FLAG_NEW_LISTENER) && \
    defined(SECCOMP_USER_NOTIF_FLAG_CONTINUE)
  // The supervisor is a thread started before the filter, which therefore does not apply to it:
  // it is told of each call, lets it go on, and kills the process at the nth.
  int handover[2];
  if (::pipe2(handover, O_CLOEXEC) != 0) return false;
  std::thread([handover, nth] {
    int listener = -1;
    bool got = ::read(handover[0], &listener, sizeof listener) == sizeof listener;
    ::close(handover[0]);
    if (!got || listener < 0) return;
    for (int seen = 0;;) {
      seccomp_notif req;
      std::memset(&req, 0, sizeof req);
      if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0) {
        // ENOENT means the calling thread was interrupted or killed before its notification was
        // fetched, so the next one is awaited.
        if (errno == EINTR || errno == ENOENT) continue;
        return;
      }
      // The call is still suspended here, so killing before the reply keeps it from being made.
      if (++seen == nth) ::kill(::getpid(), SIGKILL);
      seccomp_notif_resp resp;
      std::memset(&resp, 0, sizeof resp);
      resp.id = req.id;
      resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      std::ignore = ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp);
    }
  }).detach();
  std::vector<sock_filter> prog = filter_for(numbers, SECCOMP_RET_USER_NOTIF);
  sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
  int listener = -1;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0) {
    listener = static_cast<int>(
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &fprog));
  }
  // A failed installation sends -1, which ends the supervisor.
  bool sent = ::write(handover[1], &listener, sizeof listener) == sizeof listener;
  ::close(handover[1]);
  return sent && listener >= 0;
#else
  (void)numbers;
  (void)nth;
  return false;
#endif
}

std::vector<std::string> other_entries(const std::string& dir, const std::string& keep) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename();
    if (name != keep) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace testsupport
