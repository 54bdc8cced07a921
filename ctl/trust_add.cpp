// halvoctl trust add: labels files no package ships and writes their rows. A file is trusted
// only when no user but root can replace it before the module checks it; it is opened once by
// the opener, which types it before opening it and checks who can change it, and it is digested
// and labelled through the one handle. When the run cannot commit, every label it changed is put
// back.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "ctl/subcommands.hpp"
#include "ctl/trust.hpp"
#include "label/digest.hpp"
#include "label/label.hpp"
#include "platform/file_utils.h"
#include "util/dir_walk.hpp"
#include "util/name_table.hpp"
#include "util/opener.hpp"
#include "util/path_text.hpp"
#include "util/root_only.hpp"

namespace ctl {
namespace {

constexpr auto kStatusNames = util::name_table<Status>({
    {Status::added, "added"},
    {Status::updated, "updated"},
    {Status::refused, "refused"},
});

const char* status_name(Status s) { return kStatusNames.name(s); }

// Why a file of this stat is not trusted for its owner or mode; nullptr when it may be.
const char* owner_refusal(const struct stat& st) {
  if (st.st_uid != 0) return "not owned by root";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return "writable by its group or by others";
  return nullptr;
}

// Why a file of this type is not trusted, by its type.
constexpr auto kKindRefusals = util::name_table<mode_t>(
    {
        {S_IFLNK, "a symbolic link (name the file it leads to)"},
        {S_IFDIR, "a directory (add it with -r)"},
        {S_IFIFO, "a FIFO"},
        {S_IFSOCK, "a socket"},
        {S_IFCHR, "a device"},
        {S_IFBLK, "a device"},
    },
    "not a regular file");

const char* kind_refusal(const struct stat& st) { return kKindRefusals.name(st.st_mode & S_IFMT); }

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Same file with the same bytes: a write in place changes its modification or change time.
bool unchanged(const struct stat& a, const struct stat& b) {
  return same_file(a, b) && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// A directory the files of a run are looked up in, as far as trust cares about it.
struct DirFlags {
  std::string path;      // in the checked system
  std::string writable;  // the first directory from the top that another user can change, if any
  bool only_root() const { return writable.empty(); }
};

// One run of trust add.
class Adder {
 public:
  Adder(const util::Root& root, Rows& rows, bool dry_run)
      : root_(root),
        dirs_(util::Fd(::fcntl(root.fd(), F_DUPFD_CLOEXEC, 0))),
        rows_(rows),
        dry_run_(dry_run) {}

  // Adds the file or (with `recursive`) the tree at `path` of the checked system.
  void add(const std::string& path, bool recursive);

  // Puts back every label this run changed (the run is being undone).
  void put_labels_back();

  const std::vector<Outcome>& outcomes() const { return outcomes_; }
  int64_t skipped() const { return skipped_; }
  // Set when a row could not be written: the run must be undone.
  bool failed() const { return failed_; }

 private:
  // Adds the regular file `name` of the directory `dir`; in a walk (`walked`) a file of another
  // type is skipped. Its steps follow, each refusing the file (or skipping it) when it fails.
  void add_file(int dir, const DirFlags& flags, const std::string& name, bool walked);
  // The file opened, when it is a regular file that only root can change, in directories that
  // only root can change.
  std::optional<util::FileAt> vet(int dir, const DirFlags& flags, const std::string& name,
                                  const std::string& path);
  // Its type and digest, read through the handle, when it is a file the module checks and it was
  // not changed while it was read.
  struct Digested {
    int type;
    std::string hash;
  };
  std::optional<Digested> digest(const util::FileAt& file, const std::string& path, bool walked);
  // The exectl value of its row: the one its label holds, or "original" given to it now (kept to
  // be put back should the run be undone).
  std::optional<std::string> label_file(util::FileAt file, const std::string& path);
  // Its row written (in a dry run, only looked for).
  void record(const std::string& path, Digested digested, std::string exectl);
  void add_tree(int dir, const DirFlags& flags, const std::string& name);
  void refuse(std::string path, std::string reason) {
    Outcome o;
    o.path = std::move(path);
    o.reason = std::move(reason);
    outcomes_.push_back(std::move(o));
  }

  // A label the run changed, with the value it had, to be put back when the run cannot commit.
  struct Changed {
    util::FileAt file;
    std::string path;
    std::optional<std::string> saved;
  };

  const util::Root& root_;
  util::RootOnlyDirs dirs_;
  Rows& rows_;
  bool dry_run_;
  std::vector<Outcome> outcomes_;
  std::vector<Changed> changed_;
  int64_t skipped_ = 0;
  bool failed_ = false;
};

void mark(DirFlags& flags, const struct stat& st) {
  if (flags.only_root() && !util::only_root(st)) flags.writable = flags.path;
}

void Adder::add(const std::string& path, bool recursive) {
  if (!path.starts_with('/')) return refuse(path, "not an absolute path");
  // Under --root, ".." would name something the lookup keeps inside the root but the
  // administrator may have meant outside it; on the running system it hides where a file is.
  for (size_t pos = 0; pos != std::string::npos;) {
    size_t end = path.find('/', pos);
    std::string_view part =
        std::string_view(path).substr(pos, end == std::string::npos ? end : end - pos);
    if (part == "..") return refuse(path, "names a parent directory (..)");
    pos = end == std::string::npos ? end : end + 1;
  }
  // The row names the file where it really is: every link in its directory part resolved inside
  // the checked system, its last component kept as it is.
  auto resolved = root_.resolve(path, util::LastLink::keep);
  if (!resolved) return refuse(path, util::lookup_error(errno));
  std::string inside = resolved->substr(root_.prefix().size());
  std::string name(util::base_name(inside));
  if (name.empty()) return refuse(inside, "a directory (add it with -r)");
  DirFlags flags{util::dir_of(inside), {}};
  const util::RootOnlyDirs::Dir& dir = dirs_.open(flags.path);
  if (!dir.fd) {
    return refuse(inside, dir.error == ELOOP || dir.error == ENOTDIR || dir.error == EAGAIN
                              ? "changed while being added"
                              : std::strerror(dir.error));
  }
  flags.writable = dir.writable;
  struct stat st;
  if (::fstatat(dir.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return refuse(inside, std::strerror(errno));
  }
  if (S_ISDIR(st.st_mode) && recursive) return add_tree(dir.fd.get(), flags, name);
  add_file(dir.fd.get(), flags, name, /*walked=*/false);
}

void Adder::add_tree(int dir, const DirFlags& flags, const std::string& name) {
  DirFlags top{util::join(flags.path, name), flags.writable};
  util::Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    return refuse(top.path, errno == ELOOP || errno == ENOTDIR ? "changed while being added"
                                                               : std::strerror(errno));
  }
  // Each directory of the tree by its path relative to the top. A directory's flags are taken
  // when its first entry is visited, from the directory as the walk holds it open, and from its
  // parent's, visited before it. One whose parent is not known is not trusted.
  std::map<std::string, DirFlags, std::less<>> dirs;
  auto flags_of = [&](const util::DirEntry& e) -> const DirFlags& {
    size_t slash = e.rel.rfind('/');
    std::string rel(slash == std::string_view::npos ? std::string_view() : e.rel.substr(0, slash));
    auto found = dirs.find(rel);
    if (found != dirs.end()) return found->second;
    DirFlags d{rel.empty() ? top.path : util::join(top.path, rel), {}};
    if (rel.empty()) {
      d.writable = top.writable;
    } else {
      size_t up = rel.rfind('/');
      auto parent = dirs.find(std::string_view(rel).substr(0, up == std::string::npos ? 0 : up));
      d.writable = parent != dirs.end() ? parent->second.writable : d.path;
    }
    struct stat st;
    if (::fstat(e.dir_fd, &st) != 0) st.st_uid = static_cast<uid_t>(-1);
    mark(d, st);
    return dirs.emplace(std::move(rel), std::move(d)).first->second;
  };
  util::walk_dir(std::move(fd), [&](const util::DirEntry& e) {
    const DirFlags& here = flags_of(e);
    if (e.type == DT_DIR) return util::Visit::descend;
    // Links and special files in a tree are no files to trust: what a link names is trusted
    // where it lies.
    if (e.type != DT_REG) {
      ++skipped_;
      return util::Visit::skip;
    }
    add_file(e.dir_fd, here, e.name, /*walked=*/true);
    return util::Visit::skip;
  });
}

void Adder::add_file(int dir, const DirFlags& flags, const std::string& name, bool walked) {
  std::string path = util::join(flags.path, name);
  std::optional<util::FileAt> file = vet(dir, flags, name, path);
  if (!file) return;
  std::optional<Digested> digested = digest(*file, path, walked);
  if (!digested) return;
  std::optional<std::string> exectl = label_file(std::move(*file), path);
  if (!exectl) return;
  record(path, std::move(*digested), std::move(*exectl));
}

std::optional<util::FileAt> Adder::vet(int dir, const DirFlags& flags, const std::string& name,
                                       const std::string& path) {
  util::Opened o =
      util::open_file({dir, flags.only_root()}, name, util::kRegularOnly | util::kRootOnly);
  switch (o.fault) {
    case util::OpenFault::none:
      return std::move(o.file);
    case util::OpenFault::missing:
      refuse(path, std::strerror(o.error));
      break;
    case util::OpenFault::wrong_type:
      refuse(path, kind_refusal(o.seen));
      break;
    case util::OpenFault::dir_replaceable:
      refuse(path,
             "below a directory that a user other than root can write (" + flags.writable + ")");
      break;
    case util::OpenFault::replaceable:
      refuse(path, owner_refusal(o.seen));
      break;
    case util::OpenFault::cannot_open:
      refuse(path, std::string("cannot be opened: ") + std::strerror(o.error));
      break;
    case util::OpenFault::changed:
      refuse(path, "changed while being added");
      break;
  }
  return std::nullopt;
}

std::optional<Adder::Digested> Adder::digest(const util::FileAt& file, const std::string& path,
                                             bool walked) {
  std::optional<std::string> digest;
  int type = label::type_and_digest(file, root_.prefix() + path, HALVO_FT_KMODULE, path, digest);
  if (type < HALVO_FT_PROGRAM || type > HALVO_FT_KMODULE) {
    if (walked) {
      ++skipped_;
    } else {
      refuse(path, "not a program, library, script or kernel module");
    }
    return std::nullopt;
  }
  if (!digest) {
    refuse(path, "cannot be read");
    return std::nullopt;
  }
  // The row must name the file that was digested, with the bytes that were digested.
  struct stat after, entry;
  if (::fstat(file.fd.get(), &after) != 0 || !unchanged(file.st, after) ||
      ::fstatat(file.dir, file.name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_file(after, entry)) {
    refuse(path, "changed while being added");
    return std::nullopt;
  }
  return Digested{type, std::move(*digest)};
}

std::optional<std::string> Adder::label_file(util::FileAt file, const std::string& path) {
  std::optional<std::string> saved;
  std::string exectl;
  if (label::label_save(file, saved) != 0 || label::label_read_exectl(file, exectl) < 0) {
    refuse(path, "its label cannot be read");
    return std::nullopt;
  }
  // A file with an exectl value keeps it; one without is labelled as a new original file, its
  // role and filepro fields kept (or "none" when it had no label at all).
  bool label_it = exectl.empty() || exectl == "unknown";
  if (label_it) exectl = "original";
  if (label_it && !dry_run_) {
    int rc = label::label_as_original(file);
    int saved_errno = errno;
    std::string now;
    bool reached = label::label_read_exectl(file, now) >= 0 && now == exectl;
    if (rc != 0 || !reached) {
      // The exectl field is set through the file's name: when it did not reach this file, the
      // name no longer names it.
      std::ignore = label::label_put_back(file, saved);
      refuse(path, rc != 0 ? std::string("cannot be labelled: ") + std::strerror(saved_errno)
                           : std::string("changed while being added"));
      return std::nullopt;
    }
    changed_.push_back(Changed{std::move(file), path, std::move(saved)});
  }
  return exectl;
}

void Adder::record(const std::string& path, Digested digested, std::string exectl) {
  Outcome row;
  row.path = path;
  row.type = label::file_type_name(digested.type);
  // Of the tables of what runs or loads, the kernel modules' or the rest's: an older row of its
  // path in the other one goes (put).
  row.table = label::table_of_type(row.type);
  row.hash = std::move(digested.hash);
  row.value = std::move(exectl);
  bool replaced = false;
  if (dry_run_) {
    auto existing = label::count_rows(rows_.db(), path, label::kExecutableTables);
    failed_ = !existing;
    replaced = existing.value_or(0) > 0;
  } else {
    failed_ = !rows_.put(row, replaced);
  }
  if (failed_) return;
  row.status = replaced ? Status::updated : Status::added;
  outcomes_.push_back(std::move(row));
}

void Adder::put_labels_back() {
  for (Changed& c : changed_) {
    if (label::label_put_back(c.file, c.saved) != 0) {
      std::fprintf(stderr, "halvoctl: cannot put the label of %s back: %s\n",
                   printable(c.path).c_str(), std::strerror(errno));
    }
  }
  changed_.clear();
}

// A run labels files before it commits and keeps each one open until then, to put its label back
// if the commit fails: a large tree needs more descriptors than the usual soft limit.
void raise_open_files_limit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    std::ignore = ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void print_add(const util::Root& root, const Options& opts, const Adder& adder) {
  int64_t counts[3] = {0, 0, 0};
  for (const Outcome& o : adder.outcomes()) ++counts[static_cast<int>(o.status)];
  if (opts.json) {
    Json json(stdout);
    json.begin_object();
    json.path("root", root.is_system() ? "/" : root.prefix());
    json.key("dry_run").boolean(opts.dry_run);
    json.key("files").begin_array();
    for (const Outcome& o : adder.outcomes()) {
      json.begin_object();
      json.path("path", o.path);
      json.key("status").string(status_name(o.status));
      bool refused = o.status == Status::refused;
      json.key("reason");
      refused ? json.string(o.reason) : json.null();
      for (auto [name, value] :
           {std::pair{"table", o.table ? o.table->name : ""}, std::pair{"type", o.type.c_str()},
            std::pair{"hash", o.hash.c_str()}, std::pair{"value", o.value.c_str()}}) {
        json.key(name);
        refused ? json.null() : json.string(value);
      }
      json.end_object();
    }
    json.end_array();
    json.key("added").number(counts[0]);
    json.key("updated").number(counts[1]);
    json.key("refused").number(counts[2]);
    json.key("skipped").number(adder.skipped());
    json.end_object().finish();
    return;
  }
  for (const Outcome& o : adder.outcomes()) {
    if (o.status == Status::refused) {
      std::printf("refused  %s: %s\n", printable(o.path).c_str(), printable(o.reason).c_str());
    } else {
      std::printf("%-8s %s  (%s, %s, %s)\n", status_name(o.status), printable(o.path).c_str(),
                  o.type.c_str(), o.table->name, printable(o.value).c_str());
    }
  }
  std::printf("%lld added, %lld updated, %lld refused", static_cast<long long>(counts[0]),
              static_cast<long long>(counts[1]), static_cast<long long>(counts[2]));
  if (adder.skipped() > 0) {
    std::printf(", %lld skipped (not programs, libraries, scripts or kernel modules)",
                static_cast<long long>(adder.skipped()));
  }
  std::printf(opts.dry_run ? "; dry run, nothing was changed\n" : "\n");
}

}  // namespace

int trust_add(const Options& opts, const std::vector<std::string>& paths) {
  auto root = open_root(opts);
  if (!root) return kExitCannot;
  auto db = open_for_change(*root, opts.dry_run);
  if (!db) return kExitCannot;
  raise_open_files_limit();
  Rows rows(db->db.get());
  Adder adder(*root, rows, opts.dry_run);
  for (const std::string& path : paths) {
    adder.add(path, opts.recursive);
    if (adder.failed()) break;
  }
  if (adder.failed() || (!opts.dry_run && !label::exec(db->db.get(), "commit;"))) {
    std::fprintf(stderr, "halvoctl: cannot write the whitelist database %s: %s; nothing changed\n",
                 printable(db->path).c_str(), rows.error());
    std::ignore = label::exec(db->db.get(), "rollback;");
    adder.put_labels_back();
    return kExitCannot;
  }
  print_add(*root, opts, adder);
  for (const Outcome& o : adder.outcomes()) {
    if (o.status == Status::refused) return kExitRefused;
  }
  return kExitOk;
}

}  // namespace ctl
