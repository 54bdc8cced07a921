#include "pkghook/package_files.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <memory>

#include "base/paths.hpp"
#include "label/digest.hpp"
#include "label/label.hpp"
#include "pkghook/dpkg_db.hpp"
#include "util/name_table.hpp"
#include "util/opener.hpp"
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

// The real path of `path` with every link followed, as the kernel follows them (this is where a
// whole-system scan names the file, not yet a file trusted); nullopt when some part of it is
// missing.
std::optional<std::string> real_path(const util::Root& system, const std::string& path) {
  return system.resolve(path, util::LastLink::follow, util::Links::any);
}

// PackageFiles::check for the link `name` of `d`, typed as `st`: handed over as the link itself.
Refusal check_link(const util::RootOnlyDirs::Dir& d, const std::string& name, const struct stat& st,
                   std::optional<util::FileAt>& file) {
  // A link to a directory (/bin on a merged /usr) is a directory here.
  struct stat target;
  if (::fstatat(d.fd.get(), name.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode)) {
    return Refusal::absent;
  }
  if (!d.only_root() || st.st_uid != 0) return Refusal::replaceable;
  file = util::open_at(d.fd.get(), name);
  return file && file->is_link() ? Refusal::none : Refusal::absent;
}

constexpr auto kRefusalTexts = util::name_table<Refusal>({
    {Refusal::none, ""},
    {Refusal::absent, ""},
    {Refusal::no_sum, "no MD5 sum recorded by dpkg"},
    {Refusal::content_differs, "not the content dpkg installed"},
    {Refusal::replaceable, "replaceable by a user other than root"},
    {Refusal::unreadable, "cannot be read"},
});

}  // namespace

const char* refusal_text(Refusal refusal) { return kRefusalTexts.name(refusal); }

std::string real_location(const std::string& path) {
  util::Root system;
  std::string dir = util::dir_of(path);
  std::string rest;
  // The deepest existing directory is resolved; what lies below it no longer exists.
  for (;;) {
    if (auto real = real_path(system, dir)) {
      return util::join(rest.empty()   ? *real
                        : *real == "/" ? rest
                                       : *real + rest,
                        util::base_name(path));
    }
    if (dir == "/" || dir == ".") return path;
    rest.insert(0, util::base_name(dir));
    rest.insert(0, 1, '/');
    dir = util::dir_of(dir);
  }
}

SpecialLists::SpecialLists() {
  util::Root system;
  for (const label::SpecialList* list : label::kSpecialLists) {
    auto text = read_whole(list->path);
    if (!text) continue;
    for (const std::string& line : lines_of(*text)) {
      if (line[0] != '/') continue;
      Entry entry{list, real_location(line), real_path(system, line).value_or(""), false};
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
  // A FIFO, socket or device is never opened; only root could swap the file once it passed, but
  // the checks hold for the file that was opened.
  util::Opened o =
      util::open_file({d.fd.get(), d.only_root()}, name, util::kRegularOnly | util::kRootOnly);
  switch (o.fault) {
    case util::OpenFault::none:
      break;
    case util::OpenFault::missing:
      return Refusal::absent;
    case util::OpenFault::wrong_type:
      if (S_ISLNK(o.seen.st_mode)) return check_link(d, name, o.seen, file);
      return Refusal::absent;
    case util::OpenFault::cannot_open:
      return Refusal::unreadable;
    case util::OpenFault::dir_replaceable:
    case util::OpenFault::replaceable:
    case util::OpenFault::changed:
      return Refusal::replaceable;
  }
  if (!sum) return Refusal::no_sum;
  auto md5 = md5_of(o.file->fd.get());
  if (!md5) return Refusal::unreadable;
  if (*md5 != *sum) return Refusal::content_differs;
  file = std::move(o.file);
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
