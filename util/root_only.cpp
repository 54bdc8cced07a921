#include "util/root_only.hpp"

#include <fcntl.h>

#include <cerrno>
#include <utility>

#include "util/opener.hpp"
#include "util/path_text.hpp"

namespace util {

bool only_root(const struct stat& st) {
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

namespace {

// Fills in what `d` (open, or not) adds to the flags it took from its parent.
void check(RootOnlyDirs::Dir& d, const std::string& path) {
  struct stat st;
  if (!d.fd) return;
  if (::fstat(d.fd.get(), &st) != 0) {
    d.error = errno;
    d.fd.reset();
    return;
  }
  if (d.writable.empty() && !only_root(st)) d.writable = path;
}

}  // namespace

RootOnlyDirs::RootOnlyDirs(Fd top) {
  Dir d;
  d.fd = std::move(top);
  if (!d.fd) d.error = EBADF;
  check(d, "/");
  dirs_.emplace("/", std::move(d));
}

const RootOnlyDirs::Dir& RootOnlyDirs::open(const std::string& path) {
  auto found = dirs_.find(path);
  if (found != dirs_.end()) return found->second;
  Dir d;
  if (!path.starts_with('/')) {
    d.error = EINVAL;
    return dirs_.emplace(path, std::move(d)).first->second;
  }
  if (path.ends_with('/')) {
    size_t last = path.find_last_not_of('/');
    return open(last == std::string::npos ? "/" : path.substr(0, last + 1));
  }
  const Dir& parent = open(dir_of(path));
  d.writable = parent.writable;
  if (!parent.fd) {
    d.error = parent.error;
  } else {
    // No link is followed: the caller resolved the path, so a link in its place now is a change.
    Opened o = open_file({parent.fd.get(), parent.only_root()}, base_name(path), kDirectoryOnly);
    switch (o.fault) {
      case OpenFault::none:
        d.fd = std::move(o.file->fd);
        if (d.writable.empty() && !only_root(o.file->st)) d.writable = path;
        break;
      case OpenFault::wrong_type:
        d.error = ENOTDIR;
        break;
      case OpenFault::changed:
        d.error = EAGAIN;
        break;
      default:
        d.error = o.error;
    }
  }
  return dirs_.emplace(path, std::move(d)).first->second;
}

}  // namespace util
