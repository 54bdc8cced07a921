/*
 * Builds a disposable root file system out of mounts and runs programs or functions chrooted in
 * it, next to plain helpers for files, labels and child processes. The test process must first
 * call enter_private_mount_namespace(), since the Sandbox constructor refuses to mount anything
 * otherwise. Tests then place fixtures through host(), which prefixes the root directory, and
 * start a child with run() or run_fn(). Both go through run_child(), which redirects the standard
 * streams to temporary files, enforces the time limit and collects the result. Set-up problems of
 * the sandbox are kept as text in unavailable_, whereas failed fixture writes abort.
 */
#include "tests/support/sandbox.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#ifndef HALVO_SOURCE_DIR
#error "HALVO_SOURCE_DIR must be defined"
#endif
#ifndef HALVO_BINARY_DIR
#error "HALVO_BINARY_DIR must be defined"
#endif

namespace fs = std::filesystem;

namespace testsupport {

TempDir::TempDir() {
  char tmpl[] = "/tmp/halvo-test.XXXXXX";
  if (!::mkdtemp(tmpl)) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form does not throw on a file system error, which in a destructor would end the
  // process.
  fs::remove_all(path_, ec);
}

void make_dirs(const std::string& path) {
  std::error_code ec;
  // A failure is not reported here; write_file notices it when its open fails.
  fs::create_directories(path, ec);
}

void write_file(const std::string& path, std::string_view content, unsigned mode) {
  make_dirs(fs::path(path).parent_path());
  ::unlink(path.c_str());
  // The old name was unlinked, so this makes a new inode: other hard links keep their content, and
  // a symlink is replaced, not followed. The umask may clear bits of mode here (0666 under 022
  // gives 0644), so fchmod sets them again afterwards.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) std::abort();
  if (!content.empty() &&
      ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    std::abort();
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // An empty file yields an empty string; nullopt is left for a file that cannot be opened.
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::optional<std::string> xattr_label(const std::string& path) {
  char buf[4096];
  // The l-variant reads a symlink's own attribute. A value longer than the buffer makes the call
  // fail and so also gives nullopt.
  ssize_t n = ::lgetxattr(path.c_str(), "security.halvo", buf, sizeof buf);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

void set_xattr_label(const std::string& path, std::string_view label) {
  if (::lsetxattr(path.c_str(), "security.halvo", label.data(), label.size(), 0) != 0) std::abort();
}

int sh(const std::string& command) {
  int status = std::system(command.c_str());
  // A shell ended by a signal gives -1, as does a failure of system() itself.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int as_nobody(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first, because after the user change the process may no longer change its
    // group. Exit status 125 tells a failed switch from a result of fn, of which only the low 8
    // bits survive: 256 arrives as 0.
    if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0)
      ::_exit(125);
    ::_exit(fn());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<FileMeta> file_meta(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  FileMeta meta{st.st_uid, st.st_gid, st.st_mode & (S_IFMT | 07777), {}};
  char names[8192];
  ssize_t size = ::llistxattr(path.c_str(), names, sizeof names);
  // The list holds names that each end in a NUL: for "user.a" and "user.b" size is 14 and pos goes
  // 0, 7, 14. If listing failed, size is -1 and the map stays empty.
  for (ssize_t pos = 0; pos < size; pos += static_cast<ssize_t>(std::strlen(names + pos)) + 1) {
    char value[8192];
    ssize_t n = ::lgetxattr(path.c_str(), names + pos, value, sizeof value);
    if (n >= 0) meta.xattrs[names + pos] = std::string(value, static_cast<size_t>(n));
  }
  return meta;
}

void PrintTo(const FileMeta& meta, std::ostream* os) {
  *os << meta.uid << ":" << meta.gid << " " << std::oct << meta.mode << std::dec;
  // Attribute values (an ACL among them) are binary: printable bytes as they are, others in hex.
  static constexpr char kHex[] = "0123456789abcdef";
  for (const auto& [name, value] : meta.xattrs) {
    *os << " " << name << "=\"";
    // The unsigned type keeps bytes from 0x80 up from becoming negative indexes into kHex.
    for (unsigned char c : value) {
      if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
        *os << c;
      } else {
        *os << "\\x" << kHex[c >> 4] << kHex[c & 15];
      }
    }
    *os << "\"";
  }
}

std::string dress_file(const std::string& path, unsigned mode, std::string_view label) {
  if (sh("command -v setfacl >/dev/null") != 0) return "setfacl is missing (package acl)";
  // Changing the owner can clear the setuid and setgid bits, and setfacl can change the group bits
  // through the ACL mask, so chmod has to come last for the file to end up with mode.
  if (::lchown(path.c_str(), kNobody, kNobody) != 0) return "chown failed";
  if (sh("setfacl -m u:1000:r '" + path + "'") != 0) return "setfacl failed";
  set_xattr_label(path, label);
  if (::lsetxattr(path.c_str(), "user.note", "kept", 4, 0) != 0)
    return "user attributes are not supported here";
  if (::chmod(path.c_str(), mode) != 0) return "chmod failed";
  return {};
}

std::string source_dir() { return HALVO_SOURCE_DIR; }

std::string program(std::string_view name) {
  return std::string(HALVO_BINARY_DIR) + "/bin/" + std::string(name);
}

namespace {

// Set only by enter_private_mount_namespace(); while it is false, no Sandbox becomes available.
bool private_mounts = false;

bool bind_mount(const std::string& from, const std::string& to, bool readonly) {
  if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return false;
  // Linux ignores the read-only flag on the call that creates a bind mount, so it takes this
  // second call on the existing mount.
  if (readonly && ::mount(nullptr, to.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_REC,
                          nullptr) != 0) {
    return false;
  }
  return true;
}

}  // namespace

bool enter_private_mount_namespace() {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0) return false;
  // A new namespace starts with copies of the old mounts, which may still be shared; without this
  // step, later mounts could propagate back to the machine.
  private_mounts = ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return private_mounts;
}

bool hide_proc(const std::string& path) {
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("none", path.c_str(), "tmpfs", 0, nullptr) == 0;
}

Sandbox::Sandbox() {
  if (::geteuid() != 0) {
    unavailable_ = "needs root";
    return;
  }
  // Never mount anything into the machine's own namespace.
  if (!private_mounts) {
    unavailable_ = "not in a private mount namespace";
    return;
  }
  char tmpl[] = "/tmp/halvo-root.XXXXXX";
  if (!::mkdtemp(tmpl)) {
    unavailable_ = "mkdtemp failed";
    return;
  }
  // From here on the destructor has something to undo, even if a later step fails; the earlier
  // returns leave root_ empty.
  root_ = tmpl;
  if (::mount("halvo-sandbox", root_.c_str(), "tmpfs", 0, "mode=0755") != 0) {
    unavailable_ = std::string("cannot mount tmpfs: ") + std::strerror(errno);
    return;
  }
  for (const char* dir : {"usr", "proc", "dev", "tmp", "etc", "run", "sys"})
    make_dirs(root_ + "/" + dir);
  ::chmod((root_ + "/tmp").c_str(), 01777);
  for (const char* link : {"bin", "lib", "lib64", "sbin"}) {
    // The target is relative so that it resolves below the sandbox root from the host side as well
    // as after chroot. Links are made only for directories the machine has, as lib64 is not found
    // everywhere.
    std::string target = std::string("usr/") + link;
    if (fs::exists("/" + target) && ::symlink(target.c_str(), (root_ + "/" + link).c_str()) != 0) {
      unavailable_ = "cannot link /" + std::string(link) + ": " + std::strerror(errno);
      return;
    }
  }
  // /usr must be bound before the overlay below, whose mount point lies inside it. After a failed
  // mount the remaining ones are skipped.
  bool ok = bind_mount("/usr", root_ + "/usr", true) && bind_mount("/dev", root_ + "/dev", false) &&
            ::mount("proc", (root_ + "/proc").c_str(), "proc", 0, nullptr) == 0;
  // /usr/share gets a writable layer inside the sandbox, for the tools' data files.
  make_dirs(root_ + "/.share-upper");
  // overlayfs requires the work directory to be on the same file system as the upper one; here
  // both are on the sandbox's tmpfs.
  make_dirs(root_ + "/.share-work");
  std::string layers =
      "lowerdir=/usr/share,upperdir=" + root_ + "/.share-upper,workdir=" + root_ + "/.share-work";
  ok = ok && ::mount("overlay", (root_ + "/usr/share").c_str(), "overlay", 0, layers.c_str()) == 0;
  // Programs read only what the tests set up; the trees are there so they can be run.
  for (const std::string& tree : {std::string(HALVO_SOURCE_DIR), std::string(HALVO_BINARY_DIR)}) {
    // Keeping the absolute path means that what program() returns is valid both outside and inside
    // the chroot.
    make_dirs(root_ + tree);
    ok = ok && bind_mount(tree, root_ + tree, false);
  }
  if (!ok) unavailable_ = std::string("cannot set up mounts: ") + std::strerror(errno);
}

Sandbox::~Sandbox() {
  // No directory was made. Otherwise the lazy unmount detaches the whole tree even if it is still
  // busy, and rmdir removes just the empty mount point. A recursive delete here could reach the
  // bound host trees if the unmount failed.
  if (root_.empty()) return;
  ::umount2(root_.c_str(), MNT_DETACH);
  ::rmdir(root_.c_str());
}

std::string Sandbox::host(std::string_view path) const {
  std::string p(path);
  // Relative and absolute forms mean the same: "etc/x" and "/etc/x" both give the root directory
  // followed by /etc/x.
  if (p.empty() || p[0] != '/') p = "/" + p;
  return root_ + p;
}

void Sandbox::write(std::string_view path, std::string_view content, unsigned mode) const {
  write_file(host(path), content, mode);
}

std::optional<std::string> Sandbox::read(std::string_view path) const {
  return read_file(host(path));
}

bool Sandbox::exists(std::string_view path) const {
  struct stat st;
  return ::lstat(host(path).c_str(), &st) == 0;
}

void Sandbox::mkdir(std::string_view path) const { make_dirs(host(path)); }

void Sandbox::symlink(std::string_view target, std::string_view path) const {
  make_dirs(fs::path(host(path)).parent_path());
  ::unlink(host(path).c_str());
  // The target is stored as given, so an absolute one leads into the sandbox only for chrooted
  // processes; followed from the test process it leads to the machine's path.
  if (::symlink(std::string(target).c_str(), host(path).c_str()) != 0) std::abort();
}

std::optional<std::string> Sandbox::label(std::string_view path) const {
  return xattr_label(host(path));
}

void Sandbox::set_label(std::string_view path, std::string_view label) const {
  set_xattr_label(host(path), label);
}

void Sandbox::bind(const std::string& host_path, std::string_view path) const {
  std::string to = host(path);
  // A bind mount needs a target of the same kind, directory or file. An existing file is kept, as
  // the mount merely covers it. The bind is writable, so changes made inside reach the host file.
  if (fs::is_directory(host_path)) {
    make_dirs(to);
  } else if (!fs::exists(to)) {
    write_file(to, "");
  }
  if (!bind_mount(host_path, to, false)) std::abort();
}

RunResult Sandbox::run(const std::vector<std::string>& argv, std::string_view input,
                       int timeout_s) const {
  return run_child(
      [&argv] {
        // The pointers refer to the strings in argv, which the forked child has its own copy of;
        // execv needs the closing null.
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
        ::_exit(127);
      },
      input, timeout_s);
}

RunResult Sandbox::run_fn(const std::function<int()>& fn, int timeout_s) const {
  return run_child(
      [&fn] {
        int rc = fn();
        // _exit does not flush stdio, so text still buffered by fn would be missing from the
        // captured output.
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(rc);
      },
      {}, timeout_s);
}

RunResult Sandbox::run_child(const std::function<void()>& body, std::string_view input,
                             int timeout_s) const {
  RunResult result;
  // An unavailable sandbox gives status -1 with the reason in err, and no child is started.
  if (!unavailable_.empty()) {
    result.err = unavailable_;
    return result;
  }
  TempDir io;
  // Files instead of pipes let the child write a lot without blocking while the parent only waits
  // for it.
  std::string in_path = io / "in", out_path = io / "out", err_path = io / "err";
  write_file(in_path, input);
  // Otherwise the child would inherit unwritten text, and run_fn's flush would put it into the
  // captured output.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Opened before chroot, since these paths lie outside the sandbox root. Status 126 marks a
    // failed set-up in the child, distinct from 127 for a failed exec.
    int in = ::open(in_path.c_str(), O_RDONLY);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (::chroot(root_.c_str()) != 0 || ::chdir("/") != 0) ::_exit(126);
    ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    // The child must end through _exit: returning would run the destructor of io and delete the
    // files the parent is about to read.
    body();
    ::_exit(0);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  int status = 0;
  for (;;) {
    // Polling every 5 ms lets the deadline be checked in between. A child killed for exceeding it
    // was ended by a signal, so its status becomes -1.
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      result.err = "timed out\n";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = read_file(out_path).value_or("");
  // Appended, so that "timed out" stays in front of what the child wrote before it was killed.
  result.err += read_file(err_path).value_or("");
  return result;
}

}  // namespace testsupport
