// halvoctl trust: rows for files that no package ships (a program built locally, a kernel module
// that DKMS built, a file a maintainer script made), written by the administrator's own hand, and
// taken away again. A file is trusted only when no user but root can replace it before the module
// checks it; it is looked up once, typed before it is opened, and digested and labelled through
// the one handle. All rows of one run go in one transaction, which is taken before any label is
// touched; when it cannot be committed, every label the run changed is put back.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/paths.hpp"
#include "ctl/file_check.hpp"
#include "ctl/subcommands.hpp"
#include "label/digest.hpp"
#include "label/label.hpp"
#include "label/whitelist_db.hpp"
#include "label/whitelist_schema.hpp"
#include "platform/file_utils.h"
#include "util/dir_walk.hpp"
#include "util/file_at.hpp"
#include "util/path_text.hpp"
#include "util/root_only.hpp"

namespace ctl {
namespace {

using label::kExectlTable;
using label::kKmodproTable;
using label::WhitelistTable;

// The table of a trusted file's row, by its type: of the tables that hold files the module lets
// run or load, the one of kernel modules or the one of the rest. An older row of its path in the
// other one goes.
const WhitelistTable& table_for(int type) {
  return type == HALVO_FT_KMODULE ? kKmodproTable : kExectlTable;
}

// What became of one file.
enum class Status { added, updated, refused };

struct Outcome {
  Status status = Status::refused;
  std::string path;  // the row's path; for a refusal, the path as far as it was understood
  std::string reason;
  const WhitelistTable* table = nullptr;
  std::string type, hash, value;
};

constexpr const char* status_name(Status s) {
  return s == Status::added ? "added" : s == Status::updated ? "updated" : "refused";
}

// Why a file of this stat is not trusted for its owner or mode; nullptr when it may be.
const char* owner_refusal(const struct stat& st) {
  if (st.st_uid != 0) return "not owned by root";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return "writable by its group or by others";
  return nullptr;
}

const char* kind_refusal(const struct stat& st) {
  switch (st.st_mode & S_IFMT) {
    case S_IFLNK:
      return "a symbolic link (name the file it leads to)";
    case S_IFDIR:
      return "a directory (add it with -r)";
    case S_IFIFO:
      return "a FIFO";
    case S_IFSOCK:
      return "a socket";
    case S_IFCHR:
    case S_IFBLK:
      return "a device";
    default:
      return "not a regular file";
  }
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Same file with the same bytes: a write in place changes its modification or change time.
bool unchanged(const struct stat& a, const struct stat& b) {
  return same_file(a, b) && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out != "/") out.push_back('/');
  out.append(name);
  return out;
}

// The rows of the whitelist that trust writes and removes: the one place that knows their tables
// and columns.
class Rows {
 public:
  explicit Rows(sqlite3* db) : db_(db) {}

  // Writes the row of a trusted file into its type's table, after the rows its path had in the
  // tables of executable files; `replaced` tells whether it had one. False on failure.
  bool put(const Outcome& row, bool& replaced) {
    size_t removed = 0;
    if (!label::delete_rows(db_, {row.path}, removed, label::kExecutableTables)) return false;
    replaced = removed > 0;
    std::string sql = std::string("insert into ") + row.table->name + "(path,hash,type," +
                      row.table->value_column + ") values(?,?,?,?)";
    label::Stmt stmt = label::prepare(db_, sql.c_str());
    if (!stmt) return false;
    int i = 0;
    for (const std::string* text : {&row.path, &row.hash, &row.type, &row.value}) {
      sqlite3_bind_text(stmt.get(), ++i, text->data(), static_cast<int>(text->size()),
                        SQLITE_STATIC);
    }
    return sqlite3_step(stmt.get()) == SQLITE_DONE;
  }

  const char* error() const { return sqlite3_errmsg(db_); }
  sqlite3* db() const { return db_; }

 private:
  sqlite3* db_;
};

// The whitelist database of the checked system, open for writing with its write lock taken, or
// for reading in a dry run.
struct WritableDb {
  label::Db db;
  std::string path;
};

std::optional<WritableDb> open_for_change(const util::Root& root, bool dry_run) {
  WritableDb out;
  out.path = label::whitelist_db_path(root);
  std::string err;
  out.db = label::open_db(out.path, dry_run ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE, err);
  std::string shown = out.path.empty() ? root.prefix() + base::kWhitelistDbPath : out.path;
  if (!out.db) {
    std::fprintf(stderr, "halvoctl: cannot open the whitelist database %s: %s\n",
                 printable(shown).c_str(), printable(err).c_str());
    return std::nullopt;
  }
  // The write lock first: a database that stays locked past the busy timeout leaves every file
  // and row as it was.
  if (!dry_run && !label::exec(out.db.get(), "begin immediate;")) {
    std::fprintf(stderr, "halvoctl: cannot lock the whitelist database %s: %s\n",
                 printable(shown).c_str(), sqlite3_errmsg(out.db.get()));
    return std::nullopt;
  }
  return out;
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
  // type is skipped.
  void add_file(int dir, const DirFlags& flags, const std::string& name, bool walked);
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
    return refuse(inside, dir.error == ELOOP || dir.error == ENOTDIR ? "changed while being added"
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
  DirFlags top{join(flags.path, name), flags.writable};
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
    DirFlags d{rel.empty() ? top.path : join(top.path, rel), {}};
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
  std::string path = join(flags.path, name);
  std::string host = root_.prefix() + path;
  // The type first, without opening: opening a FIFO or a device is already an action.
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return refuse(path, std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return refuse(path, kind_refusal(st));
  if (!flags.only_root()) {
    return refuse(
        path, "below a directory that a user other than root can write (" + flags.writable + ")");
  }
  if (const char* why = owner_refusal(st)) return refuse(path, why);

  util::FileAt file;
  file.dir = dir;
  file.name = name;
  file.fd.reset(
      ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.fd) return refuse(path, std::string("cannot be opened: ") + std::strerror(errno));
  if (::fstat(file.fd.get(), &file.st) != 0 || !S_ISREG(file.st.st_mode) ||
      !same_file(st, file.st) || !util::only_root(file.st)) {
    return refuse(path, "changed while being added");
  }
  file.readable = true;

  std::optional<std::string> digest;
  int type = label::type_and_digest(file, host, HALVO_FT_KMODULE, path, digest);
  if (type < HALVO_FT_PROGRAM || type > HALVO_FT_KMODULE) {
    if (walked) {
      ++skipped_;
      return;
    }
    return refuse(path, "not a program, library, script or kernel module");
  }
  if (!digest) return refuse(path, "cannot be read");
  // The row must name the file that was digested, with the bytes that were digested.
  struct stat after, entry;
  if (::fstat(file.fd.get(), &after) != 0 || !unchanged(file.st, after) ||
      ::fstatat(dir, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(after, entry)) {
    return refuse(path, "changed while being added");
  }

  std::optional<std::string> saved;
  std::string exectl;
  if (label::label_save(file, saved) != 0 || label::label_read_exectl(file, exectl) < 0) {
    return refuse(path, "its label cannot be read");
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
      return refuse(path, rc != 0 ? std::string("cannot be labelled: ") + std::strerror(saved_errno)
                                  : std::string("changed while being added"));
    }
    changed_.push_back(Changed{std::move(file), path, std::move(saved)});
  }

  Outcome row;
  row.path = path;
  row.table = &table_for(type);
  row.type = label::file_type_name(type);
  row.hash = std::move(*digest);
  row.value = exectl;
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

int trust_remove(const Options& opts, const std::vector<std::string>& paths) {
  auto root = open_root(opts);
  if (!root) return kExitCannot;
  auto db = open_for_change(*root, opts.dry_run);
  if (!db) return kExitCannot;
  Rows rows(db->db.get());
  struct Removal {
    std::string path;
    int64_t rows = 0;
    const char* reason = nullptr;
  };
  // With -r, the rows of the files below each path go too.
  label::RowsOf rows_of = opts.recursive ? label::RowsOf::tree : label::RowsOf::path;
  std::vector<Removal> done;
  bool failed = false;
  for (const std::string& path : paths) {
    if (!path.starts_with('/')) {
      done.push_back({path, 0, "not an absolute path"});
      continue;
    }
    // The row may be under the path as written or, for a path through a link, under the real
    // directory the file was added from: resolved as add resolves it. A link that another user
    // can change would let that user choose whose row goes.
    std::vector<std::string> names{path};
    auto resolved = root->resolve(path, util::LastLink::keep);
    if (!resolved && errno == util::kUnsafeLink) {
      done.push_back({path, 0, util::lookup_error(errno)});
      continue;
    }
    if (resolved) {
      std::string inside = resolved->substr(root->prefix().size());
      if (inside != path) names.push_back(inside);
    }
    int64_t removed = 0;
    if (opts.dry_run) {
      for (const std::string& name : names) {
        auto n = label::count_rows(rows.db(), name, label::kWhitelistTables, rows_of);
        failed = failed || !n;
        removed += n.value_or(0);
      }
    } else {
      size_t n = 0;
      failed = !label::delete_rows(rows.db(), names, n, label::kWhitelistTables, rows_of);
      removed = static_cast<int64_t>(n);
    }
    if (failed) break;
    done.push_back({names.back(), removed, removed == 0 ? "no row names it" : nullptr});
  }
  if (failed || (!opts.dry_run && !label::exec(db->db.get(), "commit;"))) {
    std::fprintf(stderr, "halvoctl: cannot write the whitelist database %s: %s; nothing changed\n",
                 printable(db->path).c_str(), rows.error());
    std::ignore = label::exec(db->db.get(), "rollback;");
    return kExitCannot;
  }
  int64_t total = 0, missing = 0;
  for (const Removal& r : done) {
    total += r.rows;
    if (r.reason) ++missing;
  }
  if (opts.json) {
    Json json(stdout);
    json.begin_object();
    json.path("root", root->is_system() ? "/" : root->prefix());
    json.key("dry_run").boolean(opts.dry_run);
    json.key("paths").begin_array();
    for (const Removal& r : done) {
      json.begin_object();
      json.path("path", r.path);
      json.key("rows").number(r.rows);
      json.key("reason");
      r.reason ? json.string(r.reason) : json.null();
      json.end_object();
    }
    json.end_array();
    json.key("removed").number(total);
    json.end_object().finish();
  } else {
    for (const Removal& r : done) {
      if (r.reason) {
        std::printf("refused  %s: %s\n", printable(r.path).c_str(), r.reason);
      } else {
        std::printf("removed  %s  (%lld rows)\n", printable(r.path).c_str(),
                    static_cast<long long>(r.rows));
      }
    }
    std::printf("%lld rows removed%s\n", static_cast<long long>(total),
                opts.dry_run ? "; dry run, nothing was changed" : "");
  }
  return missing > 0 ? kExitRefused : kExitOk;
}

}  // namespace

int trust(const Options& opts) {
  if (opts.paths.size() < 2) return usage_error();
  std::vector<std::string> paths(opts.paths.begin() + 1, opts.paths.end());
  if (opts.paths[0] == "add") return trust_add(opts, paths);
  if (opts.paths[0] == "remove") return trust_remove(opts, paths);
  return usage_error();
}

}  // namespace ctl
