// Killing a process in the middle of what it does: after a delay, or at its n-th call of a
// chosen system call.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace testsupport {

// Runs `op` in a child process and kills it with SIGKILL `delay` after the child began `op`.
// True when the kill ended the child; false when `op` finished first.
bool run_and_kill(const std::function<void()>& op, std::chrono::nanoseconds delay);

// How long `op` takes in a child process (the shortest of three runs).
std::chrono::nanoseconds time_in_child(const std::function<void()>& op);

// Whether kill_at_syscall() works on this machine (x86-64 with seccomp).
bool syscall_kills_supported();

// In the calling process: from now on, the system calls `numbers` are not made but answered
// with 0, and the `nth` of them (counting from 1) kills the process with SIGKILL instead. Only
// for calls that a test can afford to skip, such as fsync.
void kill_at_syscall(std::initializer_list<long> numbers, int nth);

// In the calling process: from now on the `nth` (counting from 1) of the system calls `numbers`
// made by it or the threads it starts kills the process with SIGKILL before it is made; every
// other call is made as usual, so that a run can be stopped between any two of its steps. False
// when the kernel cannot do this (seccomp's user notification).
bool kill_at_call(std::initializer_list<long> numbers, int nth);

// The names in `dir` other than `keep`.
std::vector<std::string> other_entries(const std::string& dir, const std::string& keep);

}  // namespace testsupport
