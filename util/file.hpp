// Owners of C stdio streams, small whole-file helpers and a directory's lock.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/fd.hpp"

namespace util {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

inline File open_file(const std::string& path, const char* mode) {
  return File(std::fopen(path.c_str(), mode));
}

// Reads a small file (sysfs or procfs attribute, configuration file) with a single read(2)
// of at most `max` bytes, as the kernel hands such attributes out in one piece. nullopt when
// the file cannot be opened or read; errno is then set.
std::optional<std::string> read_small_file(const std::string& path, size_t max = 4096);

// Writes `data` to an existing file (a sysfs attribute) with one write(2), without creating or
// truncating it. nullopt when the file cannot be opened; otherwise what write(2) returned (-1
// on failure; a short count is the kernel's to judge, as attributes take what they parse).
std::optional<ssize_t> write_existing_file(const std::string& path, std::string_view data);

// Opens the directory `path` and takes an exclusive flock(2) on it, waiting while another holds
// it; the lock lasts as long as the descriptor. Invalid, with errno set, on failure.
Fd lock_dir(const std::string& path);

}  // namespace util
