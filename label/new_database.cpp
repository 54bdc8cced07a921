#include "label/new_database.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "base/paths.hpp"
#include "label/whitelist_db.hpp"
#include "util/fd.hpp"
#include "util/file_at.hpp"
#include "util/path_text.hpp"

namespace label {
namespace {

// The temporary name the new database is built under, beside its final name.
constexpr const char* kBuildName = ".whlist.db.new";

// The directory `dir` of `root`, made where missing; closed with errno set when it cannot be
// had. Each existing part is looked up as every lookup under `root` is (a link is followed only
// where no user but root can change it).
util::Fd open_or_make_dir(const util::Root& root, std::string_view dir, bool dry_run,
                          bool& missing) {
  auto found = root.open(dir, util::LastLink::follow);
  if (found && found->is_dir()) return std::move(found->fd);
  if (found) {
    errno = ENOTDIR;
    return {};
  }
  if (errno != ENOENT || dir == "/") return {};
  missing = true;
  std::string parent = util::dir_of(dir);
  util::Fd above = open_or_make_dir(root, parent, dry_run, missing);
  if (dry_run || !above) return {};
  std::string name(util::base_name(dir));
  if (::mkdirat(above.get(), name.c_str(), 0755) != 0 && errno != EEXIST) return {};
  return util::Fd(
      ::openat(above.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Builds the schema into the empty file `name` of `dir`; false with `error` set.
bool build_schema(int dir, const char* name, std::string& error) {
  // SQLite opens by name: through the pinned directory, its journal beside the file.
  util::FileAt at;
  at.dir = dir;
  at.name = name;
  std::string path = at.at_path();
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) {
    error = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return false;
  }
  // One transaction and no syncs of its own: the file is synced once, before it takes the
  // database's name, and a build cut short is never used.
  std::string schema = "pragma synchronous=off; begin;\n";
  schema.append(kWhitelistSchema);
  schema.append("\ncommit;");
  if (sqlite3_exec(raw, schema.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(raw);
    return false;
  }
  db.reset();
  return true;
}

}  // namespace

NewDb make_whitelist_db(const util::Root& root, bool dry_run, std::string& error) {
  DbLocation where = locate_whitelist_db(root);
  if (where.leads_out) return NewDb::refused;
  std::string_view db_path = base::kWhitelistDbPath;
  bool missing = false;
  util::Fd dir = open_or_make_dir(root, util::dir_of(db_path), dry_run, missing);
  if (dry_run && missing) return NewDb::created;
  if (!dir) {
    error = std::strerror(errno);
    return NewDb::failed;
  }
  std::string name(util::base_name(db_path));
  struct stat st;
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // A link that leads out was refused above; one that stays inside names the database.
    return NewDb::present;
  }
  if (errno != ENOENT) {
    error = std::strerror(errno);
    return NewDb::failed;
  }
  if (dry_run) return NewDb::created;
  // What a killed run left.
  std::ignore = ::unlinkat(dir.get(), kBuildName, 0);
  util::Fd file(
      ::openat(dir.get(), kBuildName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file || ::fchmod(file.get(), 0600) != 0) {
    error = std::strerror(errno);
    return NewDb::failed;
  }
  bool built = build_schema(dir.get(), kBuildName, error);
  if (built && ::fsync(file.get()) != 0) {
    error = std::strerror(errno);
    built = false;
  }
  // Never over a database that appeared meanwhile.
  if (built && ::renameat2(dir.get(), kBuildName, dir.get(), name.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) {
      std::ignore = ::unlinkat(dir.get(), kBuildName, 0);
      return NewDb::present;
    }
    error = std::strerror(errno);
    built = false;
  }
  if (!built) {
    std::ignore = ::unlinkat(dir.get(), kBuildName, 0);
    return NewDb::failed;
  }
  std::ignore = ::fsync(dir.get());
  return NewDb::created;
}

}  // namespace label
