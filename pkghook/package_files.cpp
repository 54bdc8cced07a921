#include "pkghook/package_files.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "base/paths.hpp"
#include "label/digest.hpp"
#include "label/label.hpp"
#include "pkghook/dpkg_db.hpp"
#include "util/path_text.hpp"

namespace pkghook {
namespace {

struct CtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The lower-case hex MD5 sum of the open regular file `fd`, read from its start; nullopt when it
// cannot be read.
std::optional<std::string> md5_of(int fd) {
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return std::nullopt;
  std::array<char, 65536> buf;
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
    at += n;
  }
  std::array<uint8_t, EVP_MAX_MD_SIZE> sum;
  unsigned size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), sum.data(), &size) != 1) return std::nullopt;
  return label::digest_hex(std::span(sum.data(), size));
}

// The real path of `path` with every link followed; nullopt when some part of it is missing.
std::optional<std::string> real_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

std::string join(std::string dir, std::string_view name) {
  if (dir != "/") dir += '/';
  dir += name;
  return dir;
}

}  // namespace

const char* refusal_text(Refusal refusal) {
  switch (refusal) {
    case Refusal::none:
    case Refusal::absent:
      return "";
    case Refusal::no_sum:
      return "no MD5 sum recorded by dpkg";
    case Refusal::content_differs:
      return "not the content dpkg installed";
    case Refusal::replaceable:
      return "replaceable by a user other than root";
    case Refusal::unreadable:
      return "cannot be read";
  }
  return "";
}

std::string real_location(const std::string& path) {
  std::string dir = util::dir_of(path);
  std::string rest;
  // The deepest existing directory is resolved; what lies below it no longer exists.
  for (;;) {
    if (auto real = real_path(dir)) {
      return join(rest.empty() ? *real : *real == "/" ? rest : *real + rest, util::base_name(path));
    }
    if (dir == "/" || dir == ".") return path;
    rest.insert(0, util::base_name(dir));
    rest.insert(0, 1, '/');
    dir = util::dir_of(dir);
  }
}

SpecialLists::SpecialLists() {
  for (const label::SpecialList* list : label::kSpecialLists) {
    auto text = read_whole(list->path);
    if (!text) continue;
    for (const std::string& line : lines_of(*text)) {
      if (line[0] != '/') continue;
      Entry entry{list, real_location(line), real_path(line).value_or(""), false};
      struct stat st;
      entry.target_is_dir =
          !entry.target.empty() && ::stat(entry.target.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      entries_.push_back(std::move(entry));
    }
  }
}

void SpecialLists::apply(const util::FileAt& file, const std::string& path) const {
  for (const Entry& e : entries_) {
    bool below = e.target_is_dir &&
                 (e.target == "/" || (path.size() > e.target.size() && path.starts_with(e.target) &&
                                      path[e.target.size()] == '/'));
    if (path == e.own || path == e.target || below) e.list->setter(file, path, e.list->value);
  }
}

PackageFiles::PackageFiles() : dirs_(util::Fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC))) {}

Refusal PackageFiles::check(const std::string& path, const std::string* sum,
                            std::optional<util::FileAt>& file) {
  file.reset();
  const util::RootOnlyDirs::Dir& d = dirs_.open(util::dir_of(path));
  if (!d.fd) return Refusal::absent;
  std::string name(util::base_name(path));
  // The type first, without opening: opening a FIFO or a device is already an action.
  struct stat st;
  if (::fstatat(d.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) {
    return Refusal::absent;
  }
  if (S_ISLNK(st.st_mode)) {
    // A link to a directory (/bin on a merged /usr) is a directory here.
    struct stat target;
    if (::fstatat(d.fd.get(), name.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode)) {
      return Refusal::absent;
    }
    if (!d.only_root() || st.st_uid != 0) return Refusal::replaceable;
    file = util::open_at(d.fd.get(), name);
    return file && file->is_link() ? Refusal::none : Refusal::absent;
  }
  // A FIFO, socket or device is never opened.
  if (!S_ISREG(st.st_mode)) return Refusal::absent;
  if (!d.only_root() || !util::only_root(st)) return Refusal::replaceable;
  util::Fd fd(::openat(d.fd.get(), name.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat opened;
  if (!fd || ::fstat(fd.get(), &opened) != 0) return Refusal::unreadable;
  // Only root could have swapped it, but the checks hold for the file that was opened.
  if (!S_ISREG(opened.st_mode) || !util::only_root(opened) || opened.st_ino != st.st_ino ||
      opened.st_dev != st.st_dev) {
    return Refusal::replaceable;
  }
  if (!sum) return Refusal::no_sum;
  auto md5 = md5_of(fd.get());
  if (!md5) return Refusal::unreadable;
  if (*md5 != *sum) return Refusal::content_differs;
  file.emplace();
  file->dir = d.fd.get();
  file->name = std::move(name);
  file->fd = std::move(fd);
  file->st = opened;
  file->readable = true;
  return Refusal::none;
}

bool PackageFiles::unchanged(const std::string& path, const util::Vouched& v) {
  const util::RootOnlyDirs::Dir& d = dirs_.open(util::dir_of(path));
  struct stat st;
  return d.fd && d.only_root() &&
         ::fstatat(d.fd.get(), std::string(util::base_name(path)).c_str(), &st,
                   AT_SYMLINK_NOFOLLOW) == 0 &&
         util::still_vouched(v, st);
}

bool PackageFiles::take_back_label(const std::string& path, const util::Vouched& v, bool whole) {
  const util::RootOnlyDirs::Dir& d = dirs_.open(util::dir_of(path));
  if (!d.fd) return true;
  // Whoever can change the directory may have put another file there: only the very file
  // labelled is touched.
  std::optional<util::FileAt> file = util::open_at(d.fd.get(), util::base_name(path));
  if (!file || !file->is_regular() || file->st.st_dev != v.dev || file->st.st_ino != v.ino) {
    return true;
  }
  return (whole ? label::label_put_back(*file, std::nullopt)
                : label::label_set_exectl(*file, "unknown")) == 0;
}

}  // namespace pkghook
