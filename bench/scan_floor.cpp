// The floor for a scan on THREADS threads: what any scan must do for each listed file, and no
// more. The file is opened by its path, typed with one fstat, read whole, closed and digested
// (its bytes, then its path) with the project's SM3. No lookup by directory, no type test of the
// content, no list written; the threads take the lines in blocks from one shared counter.
//
// Usage: halvo-bench-scan-floor THREADS LIST...   (one path per line; prints the files digested)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "label/digest.hpp"

namespace {

constexpr size_t kBlock = 64;           // lines a thread takes at a time
constexpr size_t kBuffer = 128 * 1024;  // as the scan reads

// Digests one file; false when it cannot be opened, read or digested.
bool digest(const std::string& path, std::vector<char>& buf) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  label::Sm3 sm3;
  ok = ok && sm3.ok();
  for (off_t left = st.st_size; ok && left > 0;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    ok = n > 0;
    if (ok) {
      sm3.update(buf.data(), static_cast<size_t>(n));
      left -= n;
    }
  }
  close(fd);
  label::RawDigest out;
  sm3.update(path.data(), path.size());
  return ok && sm3.finish(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || std::atoi(argv[1]) < 1) {
    std::fprintf(stderr, "usage: %s THREADS LIST...\n", argv[0]);
    return 2;
  }
  std::vector<std::string> paths;
  for (int i = 2; i < argc; ++i) {
    std::ifstream list(argv[i]);
    for (std::string line; std::getline(list, line);) {
      if (!line.empty()) paths.push_back(line);
    }
  }
  std::atomic<size_t> next{0};
  std::atomic<size_t> failed{0};
  auto work = [&] {
    std::vector<char> buf(kBuffer);
    for (;;) {
      size_t first = next.fetch_add(kBlock);
      if (first >= paths.size()) return;
      size_t end = std::min(first + kBlock, paths.size());
      for (size_t i = first; i < end; ++i) {
        if (!digest(paths[i], buf)) failed.fetch_add(1);
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 1; i < std::atoi(argv[1]); ++i) threads.emplace_back(work);
  work();
  for (std::thread& t : threads) t.join();
  std::printf("%zu\n", paths.size() - failed.load());
  if (failed.load() != 0) std::fprintf(stderr, "%zu files failed\n", failed.load());
  return failed.load() == 0 ? 0 : 1;
}
