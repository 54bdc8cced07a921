// Test support: fresh directories, and a throw-away root file system in which a built program
// or a piece of library code runs as root with fixtures at the system's real paths.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

// A fresh directory, removed with everything below it when the object goes away.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

// Writes `content` to `path`, creating parent directories.
void write_file(const std::string& path, std::string_view content, unsigned mode = 0644);
std::optional<std::string> read_file(const std::string& path);
void make_dirs(const std::string& path);
// The value of `path`'s own security.halvo attribute, nullopt when it has none.
std::optional<std::string> xattr_label(const std::string& path);
void set_xattr_label(const std::string& path, std::string_view label);
// Runs a shell command on the host; its exit status.
int sh(const std::string& command);

// The unprivileged user and group that tests act as when they play another user.
inline constexpr uid_t kNobody = 65534;
// Runs `fn` in a child process as kNobody (user and group); its result is the exit status, -1
// when the child did not exit normally.
int as_nobody(const std::function<int()>& fn);

// What a file is besides its content: owner, group, mode bits and every extended attribute
// (security labels, ACLs, user attributes), as lstat and llistxattr see the name itself.
struct FileMeta {
  uid_t uid = 0;
  gid_t gid = 0;
  unsigned mode = 0;  // the file type and 07777
  std::map<std::string, std::string> xattrs;
  bool operator==(const FileMeta&) const = default;
};
std::optional<FileMeta> file_meta(const std::string& path);
void PrintTo(const FileMeta& meta, std::ostream* os);

// Gives `path` what a trusted rewrite must keep: owner and group kNobody, mode `mode`, the
// label `label`, an ACL entry that lets user 1000 read it and the attribute user.note. Empty
// when that worked; otherwise why not (a missing setfacl: the test should skip).
std::string dress_file(const std::string& path, unsigned mode, std::string_view label);

// Moves the test process into a mount namespace of its own, whose mounts are private to it and
// vanish with it. Sandboxes are only made after this succeeded.
bool enter_private_mount_namespace();

// Hides `path` (/proc, or a directory under it) behind an empty tmpfs in a new mount namespace of
// the calling process, as a chroot without /proc hides it; for a child process. False when it
// cannot.
bool hide_proc(const std::string& path);

struct RunResult {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// A root file system on a private tmpfs with /usr bound read-only (and the usual bin, lib,
// lib64, sbin links) but a writable layer over /usr/share, /proc, /dev, /tmp and the project's
// source and build trees at their own paths. Everything else, /etc, /sys and
// /usr/share/halvo-utils included, is whatever the test puts there. The test process runs in a
// mount namespace of its own, so nothing of this reaches the machine.
class Sandbox {
 public:
  Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  ~Sandbox();

  // Empty when the sandbox is ready; otherwise why it is not (the test skips, see
  // require_system.hpp). Fixtures built on a sandbox add their own reasons here.
  const std::string& unavailable() const { return unavailable_; }

  // The host path of `path` inside the sandbox.
  std::string host(std::string_view path) const;
  void write(std::string_view path, std::string_view content, unsigned mode = 0644) const;
  std::optional<std::string> read(std::string_view path) const;
  bool exists(std::string_view path) const;
  void mkdir(std::string_view path) const;
  void symlink(std::string_view target, std::string_view path) const;
  std::optional<std::string> label(std::string_view path) const;
  void set_label(std::string_view path, std::string_view label) const;
  // Binds a host file or directory over `path` inside the sandbox.
  void bind(const std::string& host_path, std::string_view path) const;

  // Runs `argv` (argv[0] an absolute path inside the sandbox, such as a built program at its
  // build path) chrooted into the sandbox, as root, with `input` on standard input. Killed after
  // `timeout_s` seconds.
  RunResult run(const std::vector<std::string>& argv, std::string_view input = {},
                int timeout_s = 120) const;
  // Runs `fn` in a child process chrooted into the sandbox; its result is the exit status.
  // Standard output and error are captured like run()'s.
  RunResult run_fn(const std::function<int()>& fn, int timeout_s = 120) const;

 protected:
  // For a fixture whose own set-up failed: from here on the sandbox is unavailable for `why`.
  void set_unavailable(std::string why) { unavailable_ = std::move(why); }

 private:
  RunResult run_child(const std::function<void()>& body, std::string_view input,
                      int timeout_s) const;

  std::string root_;
  std::string unavailable_;
};

// The path of a built program, such as "halvo-init".
std::string program(std::string_view name);
// The project's source directory.
std::string source_dir();

}  // namespace testsupport
