/*
 * Gives a fuzz target one directory per process and whole-file reads and writes; a failed setup or
 * write ends in the same abort as a failed check.
 */
#include "fuzz/scratch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fuzz {
namespace {

struct Scratch {
  std::string path;
  Scratch() {
    std::string base = "/dev/shm";
    if (::access(base.c_str(), W_OK) != 0) {
      const char* tmp = std::getenv("TMPDIR");
      base = tmp != nullptr ? tmp : "/tmp";
    }
    std::string tmpl = base + "/halvo-fuzz.XXXXXX";
    // mkdtemp puts the chosen name over the X's in place, so tmpl is the real path only after this
    // call.
    if (::mkdtemp(tmpl.data()) == nullptr) fail("cannot create the scratch directory");
    path = tmpl;
  }
  ~Scratch() {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

const std::string& scratch_dir() {
  static Scratch scratch;
  return scratch.path;
}

void put_file(const std::string& path, std::string_view data) {
  // Plain system calls: a stream's buffer would cost more than the write on every input.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("cannot write a scratch file");
  // A short write, say 3 of 5 bytes, fails below; empty data gives 0, equal to its size.
  ssize_t n = data.empty() ? 0 : ::write(fd, data.data(), data.size());
  ::close(fd);
  if (n != static_cast<ssize_t>(data.size())) fail("cannot write a scratch file");
}

std::string get_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void fail(const char* what) {
  std::fprintf(stderr, "fuzz target check failed: %s\n", what);
  // Abort skips static destructors, so the scratch directory stays.
  std::abort();
}

}  // namespace fuzz
