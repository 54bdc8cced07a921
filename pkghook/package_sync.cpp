#include "pkghook/package_sync.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <tuple>

#include "base/paths.hpp"
#include "base/scan_names.hpp"
#include "label/label.hpp"
#include "label/whitelist_db.hpp"
#include "label/whitelist_schema.hpp"
#include "pkghook/dpkg_db.hpp"
#include "pkghook/package_files.hpp"
#include "pkghook/package_state.hpp"
#include "platform/file_utils.h"
#include "util/atomic_file.hpp"
#include "util/dir_walk.hpp"
#include "util/report.hpp"
#include "util/vouched.hpp"

namespace pkghook {
namespace {

constexpr std::string_view kListSuffix = ".list";
constexpr std::string_view kSumsSuffix = ".md5sums";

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

// A scan input name of the service that no input waiting there has: the number after the
// highest one. Past the widest number the service loads, the lowest one free: an input of a
// wider name would be scanned and removed, never loaded.
std::string next_scan_input(const std::string& dir) {
  std::set<long> taken;
  util::walk_dir(util::Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
                 [&](const util::DirEntry& e) {
                   if (auto number = base::scan_input_number(e.name)) taken.insert(*number);
                   return util::Visit::skip;
                 });
  long next = taken.empty() ? 1 : *taken.rbegin() + 1;
  if (next > base::kScanInputNumberMax) {
    for (next = 1; taken.count(next);) ++next;
  }
  return dir + "/" + base::scan_input_name(next);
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
      report_failure("cannot read", path);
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

// Whether `path` holds no regular file for certain: nothing at all, or something else. A lookup
// that failed for another reason says nothing.
bool holds_no_file(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
  return !S_ISREG(st.st_mode);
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
      report_failure("cannot write", input);
      return false;
    }
  }
  return true;
}

// The work a run found, before any of it is done.
struct Work {
  std::vector<std::string> scan;                 // files for the service, at their real locations
  std::map<std::string, util::Vouched> vouched;  // what the hook vouched for of each
  std::set<std::string> seen;  // the files handed over, now or before and unchanged: named once
  // Per package handled, what to record of it once the work is done.
  std::map<std::string, PackageRecord> records;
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
};

// One run of the hook: what dpkg has now against the state of the last run, the work that
// follows from the difference, and its doing.
class Run {
 public:
  Run(const SyncPaths& paths, SyncResult& result)
      : paths_(paths), result_(result), state_(paths.state_dir), dpkg_(paths) {}

  bool go();

 private:
  bool find_diverted(const Diversions& before, const Diversions& after);
  bool find_work();
  bool handle_package(const std::string& package, const std::vector<std::string>& files,
                      bool pending);
  std::vector<std::string> rows_to_remove();
  std::vector<std::string> program_rows_to_remove() const;
  bool hand_over(const std::vector<std::string>& gone,
                 const std::vector<std::string>& not_programs);
  std::optional<std::string> read_list(const std::string& package) const {
    return read_whole(paths_.dpkg_info + "/" + package + std::string(kListSuffix));
  }

  const SyncPaths& paths_;
  SyncResult& result_;
  const PackageState state_;
  DpkgView dpkg_;
  Index now_;                    // the lists dpkg has now
  std::optional<Index> before_;  // those of the last run; nothing on a first run
  Index recorded_;               // the stamps to record
  Work work_;
  std::optional<PackageFiles> lookup_;
  std::optional<SpecialLists> special_;
};

// What changed in the diversions since `before`: the paths whose diversion came, went or led
// elsewhere, with where they led before and lead now (work.moved), and the packages, of those
// whose lists did not change, that list such a path (work.diverted). False on a failure,
// reported.
bool Run::find_diverted(const Diversions& before, const Diversions& after) {
  std::set<std::string> changed;
  auto compare = [&](const Diversions& one, const Diversions& other) {
    for (const auto& [from, d] : one) {
      auto it = other.find(from);
      if (it != other.end() && it->second.to == d.to && it->second.by == d.by) continue;
      changed.insert(from);
      work_.moved.insert(from);
      work_.moved.insert(d.to);
    }
  };
  compare(before, after);
  compare(after, before);
  if (changed.empty()) return true;
  for (const auto& [name, stamp] : now_) {
    auto old = before_->find(name);
    if (old == before_->end() || !(old->second == stamp)) continue;
    auto list = read_list(name);
    if (!list) {
      report_failure("cannot read the file list of", name);
      return false;
    }
    for (const std::string& f : lines_of(*list)) {
      if (changed.count(f)) {
        work_.diverted.insert(name);
        break;
      }
    }
  }
  return true;
}

// The work of the packages that changed since the last run (all of them are only recorded on a
// first run), and what to record of them. False on a failure, reported.
bool Run::find_work() {
  lookup_.emplace();
  for (const auto& [name, stamp] : now_) {
    auto old = before_ ? before_->find(name) : Index::const_iterator{};
    bool same = before_ && old != before_->end() && old->second == stamp;
    if (same && !work_.diverted.count(name)) continue;
    auto list = read_list(name);
    if (!list) {
      if (!before_) continue;
      report_failure("cannot read the file list of", name);
      return false;
    }
    if (before_) {
      (same ? result_.diverted : result_.changed).push_back(name);
      std::vector<std::string> files = lines_of(*list);
      std::set<std::string> kept(files.begin(), files.end());
      if (auto old_list = state_.list(name)) {
        for (const std::string& f : lines_of(*old_list)) {
          if (!kept.count(f)) work_.gone.emplace_back(name, f);
        }
      }
      bool pending = old != before_->end() && old->second.size == kNotConfigured;
      bool complete = handle_package(name, files, pending);
      const PackageStatus* status = dpkg_.status(name);
      if (!complete || (status && status->unconfigured)) recorded_[name].size = kNotConfigured;
    }
    work_.records[name].list = std::move(*list);
  }
  if (!before_) return true;
  for (const auto& [name, stamp] : *before_) {
    if (now_.count(name)) continue;
    result_.removed.push_back(name);
    if (auto old_list = state_.list(name)) {
      for (const std::string& f : lines_of(*old_list)) work_.gone.emplace_back(name, f);
    }
  }
  return true;
}

// Labels and hands over the files of `package`, whose list is `files`. When the package was
// `pending` (not configured, or not all labelled), a file that is still what the hook vouched
// for and kept is neither hashed nor handed over again. A file refused that had been handed
// over has its label taken back. False when a file could not be labelled: the package then
// stays pending.
bool Run::handle_package(const std::string& package, const std::vector<std::string>& files,
                         bool pending) {
  if (!special_) special_.emplace();
  const HandedFiles before = state_.handed(package);
  bool complete = true;
  PackageRecord& record = work_.records[package];
  HandedFiles& handed = record.handed;
  Sums sums = dpkg_.sums(package);
  for (const std::string& listed : files) {
    std::string real = real_location(listed);
    std::string divert_to = diverted(dpkg_.diversions(), package, listed);
    std::string path = divert_to == listed ? real : real_location(divert_to);
    if (real != listed) work_.stale.insert(listed);
    if (path != listed) record.located += listed + "\n" + path + "\n";
    auto was = before.find(path);
    if (pending && was != before.end() && lookup_->unchanged(path, was->second.vouched)) {
      handed[path] = was->second;
      work_.seen.insert(path);
      continue;
    }
    auto sum = sums.find(listed);
    std::optional<util::FileAt> file;
    Refusal refusal = lookup_->check(path, sum == sums.end() ? nullptr : &sum->second, file);
    if (refusal == Refusal::absent) {
      if (holds_no_file(path)) work_.not_programs.insert(path);
      continue;
    }
    if (refusal != Refusal::none) {
      result_.left_out.push_back(path + " (" + refusal_text(refusal) + ")");
      work_.taken_back.insert(path);
      if (was != before.end() &&
          !lookup_->take_back_label(path, was->second.vouched, was->second.whole_label)) {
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
    special_->apply(*file, path);
    ++result_.labelled;
    // A link, or a file that a scan gives no line for: handing it over would leave the row of
    // what was there before.
    if (!file->is_regular() || parse_file_type_fd(file->fd.get(), path.c_str()) == HALVO_FT_OTHER) {
      work_.not_programs.insert(path);
      continue;
    }
    if (work_.seen.insert(path).second) {
      util::Vouched v = util::vouched_of(file->st);
      work_.scan.push_back(path);
      work_.vouched[path] = v;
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
std::vector<std::string> Run::rows_to_remove() {
  std::set<std::string> paths = work_.stale;
  auto gone = [](const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
  };
  std::map<std::string, std::map<std::string, std::string>> recorded;
  for (const auto& [package, listed] : work_.gone) {
    if (!recorded.count(package)) recorded[package] = state_.located(package);
    std::string path = real_location(diverted(dpkg_.diversions(), package, listed));
    auto was = recorded[package].find(listed);
    std::string before = was == recorded[package].end() ? listed : was->second;
    for (const std::string& p : {listed, path, before}) {
      if (gone(p)) paths.insert(p);
    }
  }
  for (const std::string& moved : work_.moved) {
    for (const std::string& p : {moved, real_location(moved)}) {
      if (gone(p)) paths.insert(p);
    }
  }
  for (const std::string& p : work_.seen) paths.erase(p);
  return {paths.begin(), paths.end()};
}

// The paths of `work.not_programs` that no file handed over in this run has: their rows of
// programs go. Rows of other kinds (readonly files) are the special lists' own.
std::vector<std::string> Run::program_rows_to_remove() const {
  std::vector<std::string> paths;
  for (const std::string& p : work_.not_programs) {
    if (!work_.seen.count(p)) paths.push_back(p);
  }
  return paths;
}

// Hands the files of the work to the service as a new scan input, each with what the hook
// vouched for, after taking back what waits for files refused or handed over again; and removes
// the rows of `gone` and the program rows of `not_programs` with the request for a run, in one
// transaction. False on a failure, reported.
bool Run::hand_over(const std::vector<std::string>& gone,
                    const std::vector<std::string>& not_programs) {
  std::set<std::string> superseded = work_.taken_back;
  superseded.insert(work_.scan.begin(), work_.scan.end());
  if (!take_back_lines(paths_.tmp_dir, superseded)) return false;
  if (!work_.scan.empty()) {
    result_.scan_input = next_scan_input(paths_.tmp_dir);
    std::string text;
    for (const std::string& f : work_.scan) {
      text += util::vouched_line(f, work_.vouched.at(f)) + "\n";
    }
    if (!util::write_file_atomic(result_.scan_input, text)) {
      report_failure("cannot write", result_.scan_input);
      result_.scan_input.clear();
      return false;
    }
  }
  if (gone.empty() && not_programs.empty() && work_.scan.empty()) return true;
  return update_database(paths_.db, gone, not_programs, !work_.scan.empty(), result_.rows_removed);
}

bool Run::go() {
  if (!current_lists(paths_.dpkg_info, now_)) {
    report_failure("cannot list", paths_.dpkg_info);
    return false;
  }
  if (!state_.read_index(before_)) {
    report_failure("cannot read", state_.index_path());
    return false;
  }
  Diversions diverted_before;
  if (!state_.read_diversions(diverted_before)) {
    report_failure("cannot read", state_.diversions_path());
    return false;
  }
  // The whitelist of what is installed now is the installer's work; from here on the hook
  // follows the changes.
  result_.first_run = !before_;
  recorded_ = now_;
  // Diversions change without any list changing (a maintainer script's dpkg-divert, the
  // administrator's own): the files of the paths they moved are handled again.
  const Diversions& diversions = dpkg_.diversions();
  if (!dpkg_.ok()) return false;
  if (before_ && !find_diverted(diverted_before, diversions)) return false;
  if (!find_work()) return false;
  std::vector<std::string> gone = rows_to_remove();
  std::vector<std::string> not_programs = program_rows_to_remove();
  if (!dpkg_.ok()) return false;
  // The state moves on only once the work is done: a failure on the way repeats it next time.
  return hand_over(gone, not_programs) &&
         state_.record(work_.records, result_.removed, recorded_, dpkg_.diversions_text());
}

}  // namespace

bool sync_packages(const SyncPaths& paths, SyncResult& result) { return Run(paths, result).go(); }

}  // namespace pkghook
