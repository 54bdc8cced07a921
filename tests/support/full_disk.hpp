// Real full file systems for fault tests: a small tmpfs, and a file that takes all of its room.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

// A tmpfs of `size` bytes (as mount takes it: "16k", "1m") over the directory `path` (a host
// path; inside a sandbox, box.host(...)), created when missing; unmounted when the object goes.
class SmallTmpfs {
 public:
  SmallTmpfs(std::string path, std::string_view size);
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  ~SmallTmpfs();
  // False when the mount was refused (errno says why): the test skips or fails.
  bool mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

// Fills the file system that holds the directory `dir` (a host path) to its last byte with the
// file `dir`/filler; that file's path. Only a file system of a few megabytes is filled: on any
// other the test process aborts rather than fill the machine's disk.
std::string fill_file_system(const std::string& dir);

}  // namespace testsupport
