// A private directory on tmpfs for fuzz targets whose code under test reads and writes files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace fuzz {

// The process's scratch directory (created on first use under /dev/shm, or $TMPDIR when that is
// not there, and removed with everything in it at exit).
const std::string& scratch_dir();

// Replaces `path` with `data` (plain write; the targets check the code under test, not this).
void put_file(const std::string& path, std::string_view data);

// The content of `path`; empty when it cannot be read.
std::string get_file(const std::string& path);

// A fault the target found: prints `what` and aborts, so libFuzzer saves the input.
[[noreturn]] void fail(const char* what);

}  // namespace fuzz
