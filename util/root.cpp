#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "util/file_at.hpp"

namespace util {
namespace {

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

// The next component of `path` from `pos` on, skipping empty and "." components; empty at the
// end.
std::string_view next_component(std::string_view path, size_t& pos) {
  while (pos < path.size()) {
    size_t end = std::min(path.find('/', pos), path.size());
    std::string_view part = path.substr(pos, end - pos);
    pos = end == path.size() ? end : end + 1;
    if (!part.empty() && part != ".") return part;
  }
  return {};
}

Fd dup_fd(int fd) { return Fd(fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

// The owners a lookup trusts with its links: root, and the user it runs as (the same for the root
// programs; a user's own lookup has nobody to fear in the user's own files).
bool trusted_owner(uid_t uid) { return uid == 0 || uid == geteuid(); }

// Only a trusted owner may change it: its owner one, and neither its group nor others may write.
bool only_trusted(const struct stat& st) {
  return trusted_owner(st.st_uid) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

Root::Root() : fd_(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

Root::Root(std::string prefix)
    : prefix_(std::move(prefix)),
      fd_(::open(prefix_.empty() ? "/" : prefix_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

const char* lookup_error(int err) {
  if (err == kUnsafeLink) return "a link on its way can be changed by a user other than root";
  return std::strerror(err);
}

std::optional<Root::Found> Root::locate(std::string_view path, LastLink last, Links follow) const {
  if (!fd_ || path.empty()) {
    errno = fd_ ? ENOENT : EBADF;
    return std::nullopt;
  }
  // The directories from the root down to where the lookup stands, their names, and whether
  // only root can change each of them and every one above it (the root itself is the caller's
  // choice).
  std::vector<Fd> dirs;
  std::vector<std::string> names;
  std::vector<bool> root_only{true};
  dirs.push_back(dup_fd(fd_.get()));
  if (!dirs.back()) return std::nullopt;
  auto found = [&](std::string name) {
    std::string below;
    for (const std::string& n : names) below.append("/").append(n);
    if (name != ".") below.append("/").append(name);
    if (below.empty()) below.push_back('/');
    return Found{std::move(dirs.back()), std::move(name), std::move(below), root_only.back()};
  };
  auto fail = [](int err) -> std::optional<Found> {
    errno = err;
    return std::nullopt;
  };

  // `todo` holds what is left to look up from `pos` on; a link's target is put in front of it.
  std::string todo(path);
  size_t pos = 0;
  int links = 0;
  for (;;) {
    std::string_view part = next_component(todo, pos);
    if (part.empty()) return found(".");
    if (part == "..") {
      // Never above the root: its own ".." stays at the root.
      if (dirs.size() > 1) {
        dirs.pop_back();
        names.pop_back();
        root_only.pop_back();
      }
      continue;
    }
    size_t rest = pos;
    bool is_last = next_component(todo, rest).empty();
    std::string name(part);
    if (is_last && last == LastLink::keep) return found(std::move(name));
    Fd sub(openat(dirs.back().get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub) {
      struct stat st;
      if (fstat(sub.get(), &st) != 0) return std::nullopt;
      root_only.push_back(root_only.back() && only_trusted(st));
      dirs.push_back(std::move(sub));
      names.push_back(std::move(name));
      continue;
    }
    if (errno != ENOTDIR && errno != ELOOP) return fail(errno);
    char target[PATH_MAX];
    ssize_t n = readlinkat(dirs.back().get(), name.c_str(), target, sizeof target);
    if (n < 0) {
      // Not a link: a file, which ends the lookup only as its last component.
      if (!is_last) return fail(ENOTDIR);
      return found(std::move(name));
    }
    // A link is followed only where no user but root (or the one the lookup runs as) can change it
    // or swap it for another: its own owner root, and every directory on its way root's alone (a
    // user's link, or any link in a user's directory, could send the lookup anywhere, at any
    // moment).
    struct stat link;
    if (follow == Links::root_only &&
        (!root_only.back() ||
         fstatat(dirs.back().get(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 ||
         !trusted_owner(link.st_uid))) {
      return fail(kUnsafeLink);
    }
    if (static_cast<size_t>(n) >= sizeof target) return fail(ENAMETOOLONG);
    if (++links > kMaxLinks) return fail(ELOOP);
    if (n > 0 && target[0] == '/') {
      dirs.resize(1);
      names.clear();
      root_only.resize(1);
    }
    todo = std::string(target, static_cast<size_t>(n)) + "/" + todo.substr(pos);
    pos = 0;
  }
}

std::optional<FileAt> Root::open(std::string_view path, LastLink last) const {
  if (relative_here(path) && last == LastLink::keep) return open_path(path);
  auto where = locate(path, last);
  if (!where) return std::nullopt;
  auto f = open_at(where->dir.get(), where->name);
  if (f) f->owned_dir = std::move(where->dir);
  return f;
}

Fd Root::open_dir(std::string_view dir, bool& keep) const {
  if (relative_here(dir) && !dir.empty()) {
    keep = false;
    return Fd(::open(std::string(dir).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  auto where = locate(std::string(dir) + "/", LastLink::follow);
  if (!where) return Fd();
  // A path that ends in a directory ends the lookup in that directory itself; one that ends in a
  // file (or a link to one) ends beside it, and names no directory.
  if (where->name != ".") {
    errno = ENOTDIR;
    return Fd();
  }
  // A directory that a user other than root can rename away (or one of whose parents can be) may
  // no longer be at its path by the next lookup: it serves this one only.
  keep = where->root_only;
  return std::move(where->dir);
}

bool Root::hold_dir(std::string_view dir, SharedDirs* dirs, DirCache& held) const {
  if (held.dir && held.kept && held.path == dir) return true;
  held.dir = dirs ? dirs->find(dir) : nullptr;
  held.kept = static_cast<bool>(held.dir);
  if (!held.dir) {
    Fd fd = open_dir(dir, held.kept);
    if (!fd) return false;
    held.dir = std::make_shared<const Fd>(std::move(fd));
    if (held.kept && dirs) dirs->keep(dir, held.dir);
  }
  held.path = dir;
  return true;
}

std::optional<FileAt> Root::open(std::string_view path, DirCache& cache) const {
  auto f = entry(path, cache);
  // A path that names no entry of a directory was opened whole already.
  if (!f || f->fd) return f;
  return open_at(f->dir, f->name);
}

std::optional<FileAt> Root::entry(std::string_view path, DirCache& cache) const {
  return entry_in(path, nullptr, cache);
}

std::optional<FileAt> Root::entry(std::string_view path, SharedDirs& dirs, SharedDir& held) const {
  return entry_in(path, &dirs, held);
}

std::optional<FileAt> Root::entry_in(std::string_view path, SharedDirs* dirs,
                                     DirCache& held) const {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (slash == std::string_view::npos || name.empty() || name == "." || name == "..") {
    return open(path, LastLink::keep);
  }
  if (!hold_dir(path.substr(0, slash), dirs, held)) return std::nullopt;
  FileAt f;
  f.dir = held.dir->get();
  f.name = name;
  return f;
}

std::optional<std::string> Root::resolve(std::string_view path, LastLink last, Links links) const {
  auto where = locate(path, last, links);
  if (!where) return std::nullopt;
  if (last == LastLink::follow) {
    // The end of the lookup must exist.
    struct stat st;
    if (fstatat(where->dir.get(), where->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::nullopt;
    }
  }
  return prefix_ + where->path;
}

}  // namespace util
