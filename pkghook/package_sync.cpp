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

#include "base/paths.hpp"
#include "label/label.hpp"
#include "label/whitelist_db.hpp"
#include "label/whitelist_schema.hpp"
#include "pkghook/dpkg_db.hpp"
#include "pkghook/package_files.hpp"
#include "platform/file_utils.h"
#include "util/atomic_file.hpp"
#include "util/dir_walk.hpp"
#include "util/report.hpp"
#include "util/vouched.hpp"

namespace pkghook {
namespace {

constexpr std::string_view kListSuffix = ".list";
constexpr std::string_view kSumsSuffix = ".md5sums";

// What identifies one version of a file list: dpkg writes it anew whenever it unpacks the
// package, upgrades to the same file names included.
struct Stamp {
  long long mtime_ns = 0;
  long long size = 0;
  bool operator==(const Stamp&) const = default;
};
// Recorded for a package that is not configured yet, or one whose files could not all be
// labelled: matches no list, so the next run handles the package again, once its conffiles are
// in place or the cause is gone.
constexpr long long kNotConfigured = -1;

using Index = std::map<std::string, Stamp>;

void fail(const char* what, const std::string& path) {
  util::report(util::Kind::error, "halvo-dpkg-hook: %s %s: %s\n", what, path.c_str(),
               std::strerror(errno));
}

// The index of the state, one line "STAMP SIZE NAME" a package. False (errno set) when it
// exists but cannot be read: only a missing index means that the hook has not run before.
bool read_index(const std::string& path, std::optional<Index>& index) {
  auto text = read_whole(path);
  if (!text) return errno == ENOENT;
  index.emplace();
  for (const std::string& line : lines_of(*text)) {
    std::istringstream in(line);
    Stamp s;
    std::string name;
    if (in >> s.mtime_ns >> s.size && std::getline(in >> std::ws, name)) (*index)[name] = s;
  }
  return true;
}

std::string index_text(const Index& index) {
  std::string text;
  for (const auto& [name, s] : index) {
    text += std::to_string(s.mtime_ns) + " " + std::to_string(s.size) + " " + name + "\n";
  }
  return text;
}

// The packages dpkg knows now, by the name of their file list.
bool current_lists(const std::string& dir, Index& out) {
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

// A scan input name of the service that no input waiting there has: the prefix and the number
// after the highest one.
std::string next_scan_input(const std::string& dir) {
  constexpr std::string_view kPrefix = base::kScanInputNamePrefix;
  long highest = 0;
  util::walk_dir(util::Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
                 [&](const util::DirEntry& e) {
                   std::string_view name(e.name);
                   if (name.starts_with(kPrefix) &&
                       name.size() <= kPrefix.size() + base::kScanInputNumberDigits &&
                       std::all_of(name.begin() + kPrefix.size(), name.end(), ::isdigit)) {
                     highest = std::max(highest, std::strtol(e.name + kPrefix.size(), nullptr, 10));
                   }
                   return util::Visit::skip;
                 });
  char number[32];
  std::snprintf(number, sizeof number, "%04ld", highest + 1);
  return dir + "/" + std::string(kPrefix) + number;
}

// What dpkg's database says beyond the file lists, each file read once a run: the diversions at
// every run, the rest only when a package changed.
class DpkgView {
 public:
  explicit DpkgView(const SyncPaths& paths) : paths_(paths) {}

  const Diversions& diversions() {
    if (!diversions_) {
      diversions_text_ = read(paths_.dpkg_diversions);
      diversions_ = parse_diversions(diversions_text_);
    }
    return *diversions_;
  }
  // The text of dpkg's diversions file, once diversions() has read it.
  const std::string& diversions_text() const { return diversions_text_; }
  // The package's status; nullptr when the status file has no stanza for it.
  const PackageStatus* status(const std::string& package) {
    if (!status_) status_ = parse_status(read(paths_.dpkg_status));
    auto it = status_->find(package);
    return it == status_->end() ? nullptr : &it->second;
  }
  // The sums of every file the package unpacked: its md5sums file and its conffiles.
  Sums sums(const std::string& package) {
    Sums sums = parse_md5sums(read(paths_.dpkg_info + "/" + package + std::string(kSumsSuffix)));
    if (const PackageStatus* s = status(package)) {
      for (const auto& [path, sum] : s->conffiles) sums[path] = sum;
    }
    return sums;
  }
  // False when a file that exists could not be read: what was taken from it is not to be trusted.
  bool ok() const { return ok_; }

 private:
  // The file's text; empty when it does not exist, and when it cannot be read (reported).
  std::string read(const std::string& path) {
    auto text = read_whole(path);
    if (text) return std::move(*text);
    if (errno != ENOENT) {
      fail("cannot read", path);
      ok_ = false;
    }
    return {};
  }

  const SyncPaths& paths_;
  std::string diversions_text_;
  std::optional<Diversions> diversions_;
  std::optional<std::map<std::string, PackageStatus, std::less<>>> status_;
  bool ok_ = true;
};

// A file the hook handed over: what it vouched for, and whether the label is all the hook's (the
// file had none before).
struct Handed {
  util::Vouched vouched;
  bool whole_label = false;
};
using HandedFiles = std::map<std::string, Handed>;  // by real location

// What the hook keeps of a package's files it handed over: one line "DEV INO SIZE MTIME LABEL
// PATH" a file, LABEL "new" when the label is all the hook's, else "kept".
std::string handed_text(const HandedFiles& files) {
  std::string text;
  for (const auto& [path, h] : files) {
    text += util::vouched_text(h.vouched) + (h.whole_label ? " new " : " kept ") + path + "\n";
  }
  return text;
}

HandedFiles parse_handed(std::string_view text) {
  HandedFiles files;
  for (const std::string& line : lines_of(text)) {
    // The record's four numbers and the label word end at the first five blanks; the path,
    // which may hold blanks, follows.
    std::vector<size_t> blanks;
    for (size_t i = 0; i < line.size() && blanks.size() < 5; ++i) {
      if (line[i] == ' ') blanks.push_back(i);
    }
    if (blanks.size() < 5) continue;
    std::string_view text(line);
    auto v = util::parse_vouched(text.substr(0, blanks[3]));
    std::string_view word = text.substr(blanks[3] + 1, blanks[4] - blanks[3] - 1);
    if (v && (word == "new" || word == "kept")) {
      files[line.substr(blanks[4] + 1)] = {*v, word == "new"};
    }
  }
  return files;
}

// The work a run found, before any of it is done.
struct Work {
  std::vector<std::string> scan;                 // files for the service, at their real locations
  std::map<std::string, util::Vouched> vouched;  // what the hook vouched for of each
  std::set<std::string> seen;  // the files handed over, now or before and unchanged: named once
  // Per package, the files handed over that are still what the hook vouched for, to keep.
  std::map<std::string, HandedFiles> handed;
  // Files refused after the hook had handed them over: what still waits for them is taken back.
  std::set<std::string> taken_back;
  // Listed paths no longer installed by the package that listed them.
  std::vector<std::pair<std::string, std::string>> gone;  // package, listed path
  // Rows to remove whatever is on disk: paths through a link to a directory, which no file is
  // known by.
  std::set<std::string> stale;
  // Listed files whose real location holds nothing that runs now (nothing, a directory, a
  // special file, a link, a file of no executable type): their rows of programs go.
  std::set<std::string> not_programs;
  // Packages whose lists stayed but one of whose paths a diversion moved since the last run: they
  // are handled again.
  std::set<std::string> diverted;
  // The paths a changed diversion moved a file from or to: their rows go where nothing is left.
  std::set<std::string> moved;
  // Per package, its listed paths that are elsewhere on disk: two lines each, the listed path
  // and the real one, as diversions are written. Kept, so that a removal finds files whose
  // directory links went with them.
  std::map<std::string, std::string> located;
};

// The real locations recorded in `text` (see Work::located), by listed path.
std::map<std::string, std::string> parse_located(std::string_view text) {
  std::map<std::string, std::string> located;
  std::vector<std::string> lines = lines_of(text);
  for (size_t i = 0; i + 1 < lines.size(); i += 2) located[lines[i]] = lines[i + 1];
  return located;
}

// Whether `path` holds no regular file for certain: nothing at all, or something else. A lookup
// that failed for another reason says nothing.
bool holds_no_file(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
  return !S_ISREG(st.st_mode);
}

// Labels and hands over the files of `package`, whose list is `files`. `before` is what the
// hook handed over of it and kept; when the package was `pending` (not configured, or not all
// labelled), a file that is still what the hook vouched for is neither hashed nor handed over
// again. A file refused that had been handed over has its label taken back. False when a file
// could not be labelled: the package then stays pending.
bool handle_package(const std::string& package, const std::vector<std::string>& files,
                    const HandedFiles& before, bool pending, DpkgView& dpkg, PackageFiles& lookup,
                    const SpecialLists& special, Work& work, SyncResult& result) {
  bool complete = true;
  HandedFiles& handed = work.handed[package];
  Sums sums = dpkg.sums(package);
  for (const std::string& listed : files) {
    std::string real = real_location(listed);
    std::string divert_to = diverted(dpkg.diversions(), package, listed);
    std::string path = divert_to == listed ? real : real_location(divert_to);
    if (real != listed) work.stale.insert(listed);
    if (path != listed) work.located[package] += listed + "\n" + path + "\n";
    auto was = before.find(path);
    if (pending && was != before.end() && lookup.unchanged(path, was->second.vouched)) {
      handed[path] = was->second;
      work.seen.insert(path);
      continue;
    }
    auto sum = sums.find(listed);
    std::optional<util::FileAt> file;
    Refusal refusal = lookup.check(path, sum == sums.end() ? nullptr : &sum->second, file);
    if (refusal == Refusal::absent) {
      if (holds_no_file(path)) work.not_programs.insert(path);
      continue;
    }
    if (refusal != Refusal::none) {
      result.left_out.push_back(path + " (" + refusal_text(refusal) + ")");
      work.taken_back.insert(path);
      if (was != before.end() &&
          !lookup.take_back_label(path, was->second.vouched, was->second.whole_label)) {
        util::report(util::Kind::error, "halvo-dpkg-hook: cannot take back the label of %s: %s\n",
                     path.c_str(), std::strerror(errno));
        // Kept, so that the next run tries again.
        handed[path] = was->second;
        complete = false;
      }
      continue;
    }
    bool unlabelled = false;
    if (label::label_as_original(*file, &unlabelled) != 0) {
      util::report(util::Kind::error, "halvo-dpkg-hook: cannot label %s: %s\n", path.c_str(),
                   std::strerror(errno));
      complete = false;
      continue;
    }
    special.apply(*file, path);
    ++result.labelled;
    // A link, or a file that a scan gives no line for: handing it over would leave the row of
    // what was there before.
    if (!file->is_regular() || parse_file_type_fd(file->fd.get(), path.c_str()) == HALVO_FT_OTHER) {
      work.not_programs.insert(path);
      continue;
    }
    if (work.seen.insert(path).second) {
      util::Vouched v = util::vouched_of(file->st);
      work.scan.push_back(path);
      work.vouched[path] = v;
      // The same file labelled again: its label is still all the hook's when it was before.
      bool same = was != before.end() && was->second.vouched.dev == v.dev &&
                  was->second.vouched.ino == v.ino;
      handed[path] = {v, unlabelled || (same && was->second.whole_label)};
    }
  }
  return complete;
}

// The paths among `work.gone` and `work.moved` whose files are no longer there, and the stale
// ones: their rows go. A row goes only with its file: another package may have taken the path
// over.
std::vector<std::string> rows_to_remove(Work& work, DpkgView& dpkg, const std::string& located) {
  std::set<std::string> paths = work.stale;
  auto gone = [](const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
  };
  std::map<std::string, std::map<std::string, std::string>> recorded;
  for (const auto& [package, listed] : work.gone) {
    if (!recorded.count(package)) {
      recorded[package] = parse_located(read_whole(located + package).value_or(""));
    }
    std::string path = real_location(diverted(dpkg.diversions(), package, listed));
    auto was = recorded[package].find(listed);
    std::string before = was == recorded[package].end() ? listed : was->second;
    for (const std::string& p : {listed, path, before}) {
      if (gone(p)) paths.insert(p);
    }
  }
  for (const std::string& moved : work.moved) {
    for (const std::string& p : {moved, real_location(moved)}) {
      if (gone(p)) paths.insert(p);
    }
  }
  for (const std::string& p : work.seen) paths.erase(p);
  return {paths.begin(), paths.end()};
}

// The paths of `work.not_programs` that no file handed over in this run has: their rows of
// programs go. Rows of other kinds (readonly files) are the special lists' own.
std::vector<std::string> program_rows_to_remove(const Work& work) {
  std::vector<std::string> paths;
  for (const std::string& p : work.not_programs) {
    if (!work.seen.count(p)) paths.push_back(p);
  }
  return paths;
}

// Removes the rows of `gone`, and those of programs of `not_programs`, and, when `pending`, asks
// the service for a run. A failure is reported with SQLite's reason and rolls everything back.
bool update_database(const std::string& db_path, const std::vector<std::string>& gone,
                     const std::vector<std::string>& not_programs, bool pending, size_t& removed) {
  std::string err;
  label::Db db = label::open_db(db_path, SQLITE_OPEN_READWRITE, err);
  if (!db) {
    util::report(util::Kind::error, "halvo-dpkg-hook: cannot open %s: %s\n", db_path.c_str(),
                 err.c_str());
    return false;
  }
  size_t count = 0;
  if (label::exec(db.get(), "begin immediate;") && label::delete_rows(db.get(), gone, count) &&
      label::delete_rows(db.get(), not_programs, count, label::kExecutableTables) &&
      (!pending || label::request_load(db.get())) && label::exec(db.get(), "commit;")) {
    removed += count;
    return true;
  }
  util::report(util::Kind::error, "halvo-dpkg-hook: cannot update %s: %s\n", db_path.c_str(),
               sqlite3_errmsg(db.get()));
  std::ignore = label::exec(db.get(), "rollback;");
  return false;
}

// Where the state of the last run is kept.
struct StatePaths {
  explicit StatePaths(const std::string& dir)
      : index(dir + "/" + base::kPackageIndexName),
        copies(dir + "/lists/"),
        located(dir + "/located/"),
        handed(dir + "/handed/"),
        diversions(dir + "/diversions") {}
  std::string index;       // the stamps of the lists handled
  std::string copies;      // a copy of each list handled
  std::string located;     // the real locations of each package's files where they differ
  std::string handed;      // what the hook vouched for of each package's files it handed over
  std::string diversions;  // a copy of dpkg's diversions file as the last run found it
};

// The diversions of the last run: dpkg's file as the state keeps it, empty when the state has no
// copy yet (every diversion then counts as new). False (errno set) when it cannot be read.
bool read_old_diversions(const std::string& path, Diversions& diversions) {
  auto text = read_whole(path);
  if (!text) return errno == ENOENT;
  diversions = parse_diversions(*text);
  return true;
}

// What changed in the diversions since `before`: the paths whose diversion came, went or led
// elsewhere, with where they led before and lead now (work.moved), and the packages, of those
// whose lists did not change (`now` against `listed`), that list such a path (work.diverted).
// False on a failure, reported.
bool find_diverted(const SyncPaths& paths, const Index& now, const Index& listed,
                   const Diversions& before, const Diversions& after, Work& work) {
  std::set<std::string> changed;
  auto compare = [&](const Diversions& one, const Diversions& other) {
    for (const auto& [from, d] : one) {
      auto it = other.find(from);
      if (it != other.end() && it->second.to == d.to && it->second.by == d.by) continue;
      changed.insert(from);
      work.moved.insert(from);
      work.moved.insert(d.to);
    }
  };
  compare(before, after);
  compare(after, before);
  if (changed.empty()) return true;
  for (const auto& [name, stamp] : now) {
    auto old = listed.find(name);
    if (old == listed.end() || !(old->second == stamp)) continue;
    auto list = read_whole(paths.dpkg_info + "/" + name + std::string(kListSuffix));
    if (!list) {
      fail("cannot read the file list of", name);
      return false;
    }
    for (const std::string& f : lines_of(*list)) {
      if (changed.count(f)) {
        work.diverted.insert(name);
        break;
      }
    }
  }
  return true;
}

// The work of the packages that changed since the state `before` (all of them are only recorded
// on a first run, when there is none), and what to record of them. False on a failure, reported.
bool find_work(const SyncPaths& paths, const StatePaths& state, const Index& now,
               const std::optional<Index>& before, DpkgView& dpkg, Work& work,
               std::map<std::string, std::string>& lists, Index& recorded, SyncResult& result) {
  PackageFiles lookup;
  std::optional<SpecialLists> special;
  for (const auto& [name, stamp] : now) {
    auto old = before ? before->find(name) : Index::const_iterator{};
    bool same = before && old != before->end() && old->second == stamp;
    if (same && !work.diverted.count(name)) continue;
    auto list = read_whole(paths.dpkg_info + "/" + name + std::string(kListSuffix));
    if (!list) {
      if (!before) continue;
      fail("cannot read the file list of", name);
      return false;
    }
    if (before) {
      (same ? result.diverted : result.changed).push_back(name);
      std::vector<std::string> files = lines_of(*list);
      std::set<std::string> kept(files.begin(), files.end());
      if (auto old_list = read_whole(state.copies + name)) {
        for (const std::string& f : lines_of(*old_list)) {
          if (!kept.count(f)) work.gone.emplace_back(name, f);
        }
      }
      if (!special) special.emplace();
      bool pending = old != before->end() && old->second.size == kNotConfigured;
      HandedFiles handed = parse_handed(read_whole(state.handed + name).value_or(""));
      bool complete =
          handle_package(name, files, handed, pending, dpkg, lookup, *special, work, result);
      const PackageStatus* status = dpkg.status(name);
      if (!complete || (status && status->unconfigured)) recorded[name].size = kNotConfigured;
    }
    lists[name] = std::move(*list);
  }
  if (!before) return true;
  for (const auto& [name, stamp] : *before) {
    if (now.count(name)) continue;
    result.removed.push_back(name);
    if (auto old_list = read_whole(state.copies + name)) {
      for (const std::string& f : lines_of(*old_list)) work.gone.emplace_back(name, f);
    }
  }
  return true;
}

// Takes out of the scan inputs that wait in `dir` the lines the hook wrote (those with a record)
// for `paths`: files refused since, or handed over again by this run. An input left empty goes.
// Only inputs that can be read are looked at. False on a failure to write one, reported.
bool take_back_lines(const std::string& dir, const std::set<std::string>& paths) {
  if (paths.empty()) return true;
  std::vector<std::string> inputs;
  util::walk_dir(
      util::Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
      [&](const util::DirEntry& e) {
        if (e.type == DT_REG && std::string_view(e.name).starts_with(base::kScanInputNamePrefix)) {
          inputs.push_back(dir + "/" + e.name);
        }
        return util::Visit::skip;
      });
  for (const std::string& input : inputs) {
    auto text = read_whole(input);
    if (!text) continue;
    std::string kept;
    bool taken = false;
    for (const std::string& line : lines_of(*text)) {
      size_t nul = line.find('\0');
      std::string_view rest =
          nul == std::string::npos ? std::string_view() : std::string_view(line).substr(nul + 1);
      if (util::line_record(rest) && paths.count(line.substr(0, nul))) {
        taken = true;
      } else {
        kept += line + "\n";
      }
    }
    if (!taken) continue;
    if (kept.empty() ? ::unlink(input.c_str()) != 0 && errno != ENOENT
                     : !util::write_file_atomic(input, kept)) {
      fail("cannot write", input);
      return false;
    }
  }
  return true;
}

// Hands the files of `work` to the service as a new scan input, each with what the hook vouched
// for, after taking back what waits for files refused or handed over again; and removes the rows
// of `gone` with the request for a run, in one transaction. False on a failure, reported.
bool hand_over(const SyncPaths& paths, const Work& work, const std::vector<std::string>& gone,
               const std::vector<std::string>& not_programs, SyncResult& result) {
  std::set<std::string> superseded = work.taken_back;
  superseded.insert(work.scan.begin(), work.scan.end());
  if (!take_back_lines(paths.tmp_dir, superseded)) return false;
  if (!work.scan.empty()) {
    result.scan_input = next_scan_input(paths.tmp_dir);
    std::string text;
    for (const std::string& f : work.scan) text += util::vouched_line(f, work.vouched.at(f)) + "\n";
    if (!util::write_file_atomic(result.scan_input, text)) {
      fail("cannot write", result.scan_input);
      result.scan_input.clear();
      return false;
    }
  }
  if (gone.empty() && not_programs.empty() && work.scan.empty()) return true;
  return update_database(paths.db, gone, not_programs, !work.scan.empty(), result.rows_removed);
}

// Records the lists handled (and forgets the removed packages' ones) and the diversions as the
// new state. False on a failure, reported.
bool record_state(const StatePaths& state, const Work& work,
                  const std::map<std::string, std::string>& lists, const Index& recorded,
                  const std::string& diversions, const SyncResult& result) {
  for (const std::string& dir : {state.copies, state.located, state.handed}) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      fail("cannot make", dir);
      return false;
    }
  }
  for (const auto& [name, list] : lists) {
    auto real = work.located.find(name);
    if (!util::write_file_atomic(state.copies + name, list) ||
        (real != work.located.end() &&
         !util::write_file_atomic(state.located + name, real->second))) {
      fail("cannot keep the lists of", name);
      return false;
    }
    if (real == work.located.end()) std::ignore = ::unlink((state.located + name).c_str());
    auto handed = work.handed.find(name);
    if (handed == work.handed.end() || handed->second.empty()) {
      std::ignore = ::unlink((state.handed + name).c_str());
    } else if (!util::write_file_atomic(state.handed + name, handed_text(handed->second))) {
      fail("cannot keep the lists of", name);
      return false;
    }
  }
  for (const std::string& name : result.removed) {
    std::ignore = ::unlink((state.copies + name).c_str());
    std::ignore = ::unlink((state.located + name).c_str());
    std::ignore = ::unlink((state.handed + name).c_str());
  }
  if (!util::write_file_atomic(state.diversions, diversions)) {
    fail("cannot write", state.diversions);
    return false;
  }
  if (!util::write_file_atomic(state.index, index_text(recorded))) {
    fail("cannot write", state.index);
    return false;
  }
  return true;
}

}  // namespace

bool sync_packages(const SyncPaths& paths, SyncResult& result) {
  const StatePaths state(paths.state_dir);
  Index now;
  if (!current_lists(paths.dpkg_info, now)) {
    fail("cannot list", paths.dpkg_info);
    return false;
  }
  std::optional<Index> before;
  if (!read_index(state.index, before)) {
    fail("cannot read", state.index);
    return false;
  }
  Diversions diverted_before;
  if (!read_old_diversions(state.diversions, diverted_before)) {
    fail("cannot read", state.diversions);
    return false;
  }
  // The whitelist of what is installed now is the installer's work; from here on the hook
  // follows the changes.
  result.first_run = !before;
  DpkgView dpkg(paths);
  Work work;
  std::map<std::string, std::string> lists;  // package -> its list, to keep
  Index recorded = now;
  // Diversions change without any list changing (a maintainer script's dpkg-divert, the
  // administrator's own): the files of the paths they moved are handled again.
  const Diversions& diversions = dpkg.diversions();
  if (!dpkg.ok()) return false;
  if (before && !find_diverted(paths, now, *before, diverted_before, diversions, work)) {
    return false;
  }
  if (!find_work(paths, state, now, before, dpkg, work, lists, recorded, result)) return false;
  std::vector<std::string> gone = rows_to_remove(work, dpkg, state.located);
  std::vector<std::string> not_programs = program_rows_to_remove(work);
  if (!dpkg.ok()) return false;
  // The state moves on only once the work is done: a failure on the way repeats it next time.
  return hand_over(paths, work, gone, not_programs, result) &&
         record_state(state, work, lists, recorded, dpkg.diversions_text(), result);
}

}  // namespace pkghook
