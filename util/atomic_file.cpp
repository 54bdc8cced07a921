#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <tuple>
#include <vector>

#include "util/dir.hpp"
#include "util/file.hpp"

namespace util {

namespace {

// Temporary names are ".atomic." and 16 hex digits: short enough to fit wherever the final
// name fits, and hidden from directory scans that look for finished files.
constexpr std::string_view kTmpPrefix = ".atomic.";
constexpr size_t kTmpDigits = 16;
constexpr int kNameAttempts = 100;
// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

bool plain_name(const std::string& name) { return !name.empty() && name != "." && name != ".."; }

// A fresh temporary name; empty, with errno set, when no random bytes could be had.
std::string temporary_name() {
  unsigned char bytes[kTmpDigits / 2];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name(kTmpPrefix);
  for (unsigned char b : bytes) name.append({kHex[b >> 4], kHex[b & 15]});
  return name;
}

// The process umask, read without changing it: setting and restoring it would race with other
// threads creating files meanwhile.
mode_t current_umask() {
  if (auto status = read_small_file("/proc/self/status", 8192)) {
    auto pos = status->find("\nUmask:");
    if (pos != std::string::npos)
      return static_cast<mode_t>(std::strtoul(status->c_str() + pos + 7, nullptr, 8));
  }
  return 022;
}

// No one but the caller and `owner` can write the directory `dir`: its owner is one of them,
// and its group and other write bits are clear (with an ACL, the group bits bound every named
// entry).
bool written_only_by(const struct stat& dir, uid_t owner) {
  uid_t me = ::geteuid();
  return (dir.st_mode & (S_IWGRP | S_IWOTH)) == 0 && (dir.st_uid == me || dir.st_uid == owner);
}

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Runs `call(buffer, size)`, a listxattr or getxattr, into a buffer of the size it asks for,
// again when the attribute grew between the two calls. nullopt, with errno set, on failure.
template <typename Call>
std::optional<std::string> sized_read(Call call) {
  for (;;) {
    ssize_t size = call(nullptr, 0);
    if (size < 0) return std::nullopt;
    std::string buf(static_cast<size_t>(size), '\0');
    ssize_t got = call(buf.data(), buf.size());
    if (got >= 0) {
      buf.resize(static_cast<size_t>(got));
      return buf;
    }
    if (errno != ERANGE) return std::nullopt;
  }
}

std::vector<std::string> split_names(const std::string& list) {
  std::vector<std::string> names;
  for (size_t pos = 0; pos < list.size();) {
    size_t end = list.find('\0', pos);
    if (end == std::string::npos) end = list.size();
    names.emplace_back(list, pos, end - pos);
    pos = end + 1;
  }
  return names;
}

// Gives `to` every extended attribute of the file at `from` (security labels, ACLs, user
// attributes) and takes away those it got elsewhere, such as a default ACL of the directory.
bool copy_xattrs(const std::string& from, int to) {
  auto list = sized_read([&](char* b, size_t n) { return ::listxattr(from.c_str(), b, n); });
  if (!list) return errno == ENOTSUP;
  std::vector<std::string> names = split_names(*list);
  for (const std::string& name : names) {
    auto value =
        sized_read([&](char* b, size_t n) { return ::getxattr(from.c_str(), name.c_str(), b, n); });
    if (!value) {
      if (errno == ENODATA) continue;  // removed since it was listed
      return false;
    }
    if (::fsetxattr(to, name.c_str(), value->data(), value->size(), 0) != 0) return false;
  }
  if (auto own = sized_read([&](char* b, size_t n) { return ::flistxattr(to, b, n); })) {
    for (const std::string& name : split_names(*own)) {
      if (std::find(names.begin(), names.end(), name) == names.end()) {
        std::ignore = ::fremovexattr(to, name.c_str());
      }
    }
  }
  return true;
}

// A writer killed after naming its temporary file and before the rename leaves it behind; the
// next writer in the directory removes it. Only names of the temporary form, only regular
// files of the caller with one link, and only when no living writer holds the file's lock:
// every writer locks its temporary file before the file has a name.
void remove_stale_temporaries(int dir_fd) {
  Fd copy(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Dir dir(copy ? ::fdopendir(copy.get()) : nullptr);
  if (!dir) return;
  copy.release();  // the stream owns it now
  while (const dirent* entry = ::readdir(dir.get())) {
    if (!is_atomic_temporary_name(entry->d_name)) continue;
    Fd file(
        ::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (!file || ::fstat(file.get(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) continue;
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
    std::ignore = ::unlinkat(dir_fd, entry->d_name, 0);
  }
}

// A new temporary file in `dir`, open for reading and writing, of mode 0600 (the content may be
// meant for fewer readers than a new file has), locked before it has a name, so that no clean-up
// takes it for a stale one: unnamed where the file system allows it, else under a temporary name
// set in `name`. Invalid, with errno set, on failure.
Fd open_temporary(int dir, std::string& name) {
  Fd fd(::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd) {
    // Without the lock a clean-up may remove it once it is named, and the commit fails with
    // the target untouched.
    std::ignore = ::flock(fd.get(), LOCK_EX);
    return fd;
  }
  if (errno != EOPNOTSUPP && errno != EISDIR) return fd;
  // No O_TMPFILE here: a named file, locked as soon as it exists, and made again when a clean-up
  // removed it before the lock was taken.
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string candidate = temporary_name();
    if (candidate.empty()) return Fd();
    fd.reset(
        ::openat(dir, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      return fd;
    }
    std::ignore = ::flock(fd.get(), LOCK_EX);
    struct stat named, opened;
    if (::fstatat(dir, candidate.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fstat(fd.get(), &opened) != 0 || named.st_ino != opened.st_ino ||
        named.st_dev != opened.st_dev) {
      fd.reset();
      continue;
    }
    name = std::move(candidate);
    return fd;
  }
  errno = EEXIST;
  return Fd();
}

}  // namespace

Fd open_scratch_file(const std::string& dir) {
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return dir_fd;
  std::string name;
  Fd fd = open_temporary(dir_fd.get(), name);
  // Named only for this moment: were the writer killed here, the next atomic writer in the
  // directory would remove it, its lock gone with the writer.
  if (fd && !name.empty() && ::unlinkat(dir_fd.get(), name.c_str(), 0) != 0) {
    int saved = errno;
    fd.reset();
    errno = saved;
  }
  return fd;
}

bool is_atomic_temporary_name(std::string_view name) {
  return name.size() == kTmpPrefix.size() + kTmpDigits && name.starts_with(kTmpPrefix) &&
         name.find_first_not_of("0123456789abcdef", kTmpPrefix.size()) == std::string_view::npos;
}

AtomicFile::AtomicFile(std::string target, std::optional<mode_t> own_mode)
    : target_(std::move(target)), own_mode_(own_mode) {
  dir_.reset(::open(dir_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  name_ = std::string(base_name(target_));
  if (!plain_name(name_)) errno = EISDIR;
  if (!dir_ || !plain_name(name_) || !follow_trusted_links()) return;
  remove_stale_temporaries(dir_.get());
  create_temporary();
}

AtomicFile::~AtomicFile() { discard(); }

// Moves `dir_` and `name_` to where a link at the target points, as long as the kernel's rule
// for links in shared directories, made strict, allows it: the link is the caller's, in a
// directory only the caller can write. Any other link is replaced itself.
bool AtomicFile::follow_trusted_links() {
  uid_t me = ::geteuid();
  for (int hops = 0; hops < kMaxLinks; ++hops) {
    Fd link(::openat(dir_.get(), name_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!link) return errno == ENOENT;
    struct stat st, dir;
    if (::fstat(link.get(), &st) != 0 || ::fstat(dir_.get(), &dir) != 0) return false;
    if (!S_ISLNK(st.st_mode) || st.st_uid != me || !written_only_by(dir, me)) return true;
    std::string to(PATH_MAX, '\0');
    ssize_t size = ::readlinkat(link.get(), "", to.data(), to.size());
    if (size < 0) return false;
    to.resize(static_cast<size_t>(size));
    std::string name(base_name(to));
    if (!plain_name(name)) return true;
    Fd next(::openat(dir_.get(), dir_of(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!next) return false;
    dir_ = std::move(next);
    name_ = std::move(name);
  }
  errno = ELOOP;
  return false;
}

bool AtomicFile::create_temporary() {
  Fd fd = open_temporary(dir_.get(), tmp_name_);
  if (!fd) return false;
  stream_ = ::fdopen(fd.get(), "w");
  if (!stream_) {
    discard();
    return false;
  }
  fd.release();
  return true;
}

void AtomicFile::write(std::string_view data) {
  if (!stream_) return;
  if (std::fwrite(data.data(), 1, data.size(), stream_) != data.size()) write_failed_ = true;
}

void AtomicFile::discard() {
  int saved = errno;
  if (!tmp_name_.empty()) {
    ::unlinkat(dir_.get(), tmp_name_.c_str(), 0);
    tmp_name_.clear();
  }
  if (stream_) std::fclose(std::exchange(stream_, nullptr));
  errno = saved;
}

// Gives the temporary file `fd` what the file it replaces was, when that can be trusted, and
// otherwise the owner and mode of a new file. The old file is looked at once, through one
// descriptor that does not follow a link.
bool AtomicFile::take_old_file_metadata(int fd) {
  if (own_mode_) return ::fchmod(fd, *own_mode_) == 0;
  Fd old(::openat(dir_.get(), name_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st, dir;
  bool trusted = old && ::fstat(old.get(), &st) == 0 && ::fstat(dir_.get(), &dir) == 0 &&
                 S_ISREG(st.st_mode) &&
                 (st.st_uid == ::geteuid() || written_only_by(dir, st.st_uid));
  if (!trusted) return ::fchmod(fd, 0666 & ~current_umask()) == 0;
  // In this order: a change of owner clears set-id bits and file capabilities.
  return ::fchown(fd, st.st_uid, st.st_gid) == 0 && copy_xattrs(fd_path(old.get()), fd) &&
         ::fchmod(fd, st.st_mode & 07777) == 0;
}

// Gives the unnamed temporary file a name, which rename needs.
bool AtomicFile::link_temporary(int fd) {
  std::string self = fd_path(fd);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = temporary_name();
    if (::linkat(AT_FDCWD, self.c_str(), dir_.get(), name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      tmp_name_ = std::move(name);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

bool AtomicFile::commit() {
  if (!stream_) return false;
  int fd = ::fileno(stream_);
  bool ok = !write_failed_ && !std::ferror(stream_) && std::fflush(stream_) == 0 &&
            take_old_file_metadata(fd) && ::fsync(fd) == 0 &&
            (!tmp_name_.empty() || link_temporary(fd)) &&
            ::renameat(dir_.get(), tmp_name_.c_str(), dir_.get(), name_.c_str()) == 0;
  if (!ok) {
    if (errno == 0) errno = EIO;
    discard();
    return false;
  }
  tmp_name_.clear();
  // The content is synced already; the lock goes with the descriptor only after the rename.
  std::ignore = std::fclose(std::exchange(stream_, nullptr));
  std::ignore = ::fsync(dir_.get());
  return true;
}

bool write_file_atomic(const std::string& target, std::string_view content,
                       std::optional<mode_t> own_mode) {
  AtomicFile file(target, own_mode);
  if (!file.ok()) return false;
  file.write(content);
  return file.commit();
}

}  // namespace util
