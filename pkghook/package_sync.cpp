#include "pkghook/package_sync.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "label/label.hpp"
#include "label/whitelist_db.hpp"
#include "util/atomic_file.hpp"
#include "util/dir_walk.hpp"
#include "util/file_at.hpp"
#include "util/report.hpp"

namespace pkghook {
namespace {

constexpr std::string_view kListSuffix = ".list";
// The relabel status that makes the service scan and load the inputs waiting for it without
// clearing any table first; only a run with nothing pending (1) is moved to it.
constexpr const char* kSetPending = "update relabel_status set relabel=7 where relabel=1";
// A file list is read whole; dpkg's largest are a few MiB.
constexpr size_t kListMax = 256u << 20;

// What identifies one version of a file list: dpkg writes it anew whenever it unpacks the
// package, upgrades to the same file names included.
struct Stamp {
  long long mtime_ns = 0;
  long long size = 0;
  bool operator==(const Stamp&) const = default;
};

void fail(const char* what, const std::string& path) {
  util::report(util::Kind::error, "halvo-dpkg-hook: %s %s: %s\n", what, path.c_str(),
               std::strerror(errno));
}

std::optional<std::string> read_whole(const std::string& path) {
  auto file = util::open_path(path);
  return file ? util::read_all(*file, kListMax) : std::nullopt;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// The index of the state: one line "STAMP SIZE NAME" a package; nullopt when there is none.
std::optional<std::map<std::string, Stamp>> read_index(const std::string& path) {
  auto text = read_whole(path);
  if (!text) return std::nullopt;
  std::map<std::string, Stamp> index;
  for (const std::string& line : lines_of(*text)) {
    std::istringstream in(line);
    Stamp s;
    std::string name;
    if (in >> s.mtime_ns >> s.size && std::getline(in >> std::ws, name)) index[name] = s;
  }
  return index;
}

std::string index_text(const std::map<std::string, Stamp>& index) {
  std::string text;
  for (const auto& [name, s] : index) {
    text += std::to_string(s.mtime_ns) + " " + std::to_string(s.size) + " " + name + "\n";
  }
  return text;
}

// The packages dpkg knows now, by the name of their file list.
bool current_lists(const std::string& dir, std::map<std::string, Stamp>& out) {
  util::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return util::walk_dir(std::move(fd), [&](const util::DirEntry& e) {
    std::string_view name(e.name);
    struct stat st;
    if (e.type == DT_REG && name.size() > kListSuffix.size() && name.ends_with(kListSuffix) &&
        fstatat(e.dir_fd, e.name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      out[std::string(name.substr(0, name.size() - kListSuffix.size()))] = {
          st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec, st.st_size};
    }
    return util::Visit::skip;
  });
}

// Labels a package's file as a new original file, as halvo-init --set-xattr does; true when it
// is a regular file, which the service then scans.
bool label_new_file(const std::string& path, size_t& labelled) {
  auto file = util::open_path(path);
  if (!file || !(file->is_regular() || file->is_link())) return false;
  if (label::label_set_exectl(*file, "original") == 0 &&
      label::label_set_role(*file, "none") == 0) {
    label::label_set_filepro(*file, "none");
  }
  ++labelled;
  return file->is_regular();
}

// A scan input name of the service that no input waiting there has: scan_ and the number after
// the highest one.
std::string next_scan_input(const std::string& dir) {
  long highest = 0;
  util::walk_dir(util::Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
                 [&](const util::DirEntry& e) {
                   std::string_view name(e.name);
                   if (name.starts_with("scan_") && name.size() <= 15 &&
                       std::all_of(name.begin() + 5, name.end(), ::isdigit)) {
                     highest = std::max(highest, std::strtol(e.name + 5, nullptr, 10));
                   }
                   return util::Visit::skip;
                 });
  char name[32];
  std::snprintf(name, sizeof name, "/scan_%04ld", highest + 1);
  return dir + name;
}

bool update_database(const std::string& db_path, const std::vector<std::string>& gone, bool pending,
                     size_t& removed) {
  std::string err;
  label::Db db = label::open_db(db_path, SQLITE_OPEN_READWRITE, err);
  if (!db) {
    util::report(util::Kind::error, "halvo-dpkg-hook: cannot open %s: %s\n", db_path.c_str(),
                 err.c_str());
    return false;
  }
  if (!label::exec(db.get(), "begin immediate;")) return false;
  for (const char* table : {"exectl_whlist", "kmodpro_whlist", "filepro_whlist"}) {
    std::string sql = std::string("delete from ") + table + " where path = ?";
    label::Stmt stmt = label::prepare(db.get(), sql.c_str());
    if (!stmt) return false;
    for (const std::string& path : gone) {
      sqlite3_bind_text(stmt.get(), 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
      if (sqlite3_step(stmt.get()) != SQLITE_DONE) return false;
      removed += static_cast<size_t>(sqlite3_changes(db.get()));
      sqlite3_reset(stmt.get());
    }
  }
  if (pending && !label::exec(db.get(), kSetPending)) return false;
  if (label::exec(db.get(), "commit;")) return true;
  util::report(util::Kind::error, "halvo-dpkg-hook: cannot update %s: %s\n", db_path.c_str(),
               sqlite3_errmsg(db.get()));
  return false;
}

}  // namespace

bool sync_packages(const SyncPaths& paths, SyncResult& result) {
  const std::string index_path = paths.state_dir + "/index";
  const std::string copies = paths.state_dir + "/lists/";
  std::map<std::string, Stamp> now;
  if (!current_lists(paths.dpkg_info, now)) {
    fail("cannot list", paths.dpkg_info);
    return false;
  }
  auto before = read_index(index_path);
  if (!before) {
    // The whitelist of what is installed now is the installer's work; from here on the hook
    // follows the changes.
    result.first_run = true;
    before.emplace();
  }

  std::vector<std::string> gone_candidates;
  std::vector<std::string> scan;
  std::map<std::string, std::string> new_copies;  // package -> its list, to keep
  if (!result.first_run) {
    for (const auto& [name, stamp] : now) {
      auto old = before->find(name);
      if (old != before->end() && old->second == stamp) continue;
      auto list = read_whole(paths.dpkg_info + "/" + name + std::string(kListSuffix));
      if (!list) {
        fail("cannot read the file list of", name);
        return false;
      }
      result.changed.push_back(name);
      std::vector<std::string> files = lines_of(*list);
      std::set<std::string> kept(files.begin(), files.end());
      if (auto old_list = read_whole(copies + name)) {
        for (const std::string& f : lines_of(*old_list)) {
          if (!kept.count(f)) gone_candidates.push_back(f);
        }
      }
      for (const std::string& f : files) {
        if (label_new_file(f, result.labelled)) scan.push_back(f);
      }
      new_copies[name] = std::move(*list);
    }
    for (const auto& [name, stamp] : *before) {
      if (now.count(name)) continue;
      result.removed.push_back(name);
      if (auto old_list = read_whole(copies + name)) {
        for (const std::string& f : lines_of(*old_list)) gone_candidates.push_back(f);
      }
    }
  } else {
    for (const auto& [name, stamp] : now) {
      auto list = read_whole(paths.dpkg_info + "/" + name + std::string(kListSuffix));
      if (list) new_copies[name] = std::move(*list);
    }
  }

  // A row goes only with its file: another package may have taken the path over.
  std::vector<std::string> gone;
  for (const std::string& f : gone_candidates) {
    struct stat st;
    if (::lstat(f.c_str(), &st) != 0 && errno == ENOENT) gone.push_back(f);
  }

  if (!scan.empty()) {
    result.scan_input = next_scan_input(paths.tmp_dir);
    std::string text;
    for (const std::string& f : scan) text += f + "\n";
    if (!util::write_file_atomic(result.scan_input, text)) {
      fail("cannot write", result.scan_input);
      result.scan_input.clear();
      return false;
    }
  }
  if ((!gone.empty() || !scan.empty()) &&
      !update_database(paths.db, gone, !scan.empty(), result.rows_removed)) {
    return false;
  }

  // The state moves on only once the work is done: a failure above repeats it next time.
  ::mkdir(copies.c_str(), 0700);
  for (const auto& [name, list] : new_copies) {
    if (!util::write_file_atomic(copies + name, list)) {
      fail("cannot keep", copies + name);
      return false;
    }
  }
  for (const std::string& name : result.removed) std::ignore = ::unlink((copies + name).c_str());
  if (!util::write_file_atomic(index_path, index_text(now))) {
    fail("cannot write", index_path);
    return false;
  }
  return true;
}

}  // namespace pkghook
