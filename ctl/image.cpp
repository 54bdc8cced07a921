// halvoctl image: prepares the system under ROOT (an image being built, a mounted target) in one
// run, with the result of halvo-init's --set-xattr, --set-special, --scan over every file and
// --init-whlist run in that order, and the dpkg hook's state recorded for the packages installed
// there. The root is opened once and every file is looked up under it through descriptors; one
// walk opens the files and hands them to every core to be labelled, typed and digested, while a
// child records the hook's state (image_hook_state); one transaction loads the rows.
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/paths.hpp"
#include "ctl/image_hook_state.hpp"
#include "ctl/subcommands.hpp"
#include "ctl/system_state.hpp"
#include "label/digest.hpp"
#include "label/label.hpp"
#include "label/new_database.hpp"
#include "label/special_lists.hpp"
#include "label/whitelist_db.hpp"
#include "label/whitelist_schema.hpp"
#include "platform/file_utils.h"
#include "util/dir_walk.hpp"
#include "util/file_at.hpp"
#include "util/name_table.hpp"
#include "util/ordered_work.hpp"
#include "util/path_text.hpp"
#include "util/progress.hpp"
#include "whitelist/load_options.hpp"
#include "whitelist/loaders.hpp"
#include "whitelist/ordered_scan.hpp"

namespace ctl {
namespace {

// A file of the root that gets no row although its kind would have one, and why.
struct LeftOut {
  std::string path;  // as the target system names it
  std::string reason;
};

// What a run found and did (or, with --dry-run, would do).
struct Summary {
  std::string root;
  bool dry_run = false;
  std::string database;  // as the running system names it
  label::NewDb database_state = label::NewDb::present;
  uint64_t labelled = 0;  // files and links labelled
  std::vector<const char*> lists_applied;
  uint64_t digested = 0;  // programs, libraries, scripts and kernel modules digested
  std::vector<std::pair<const char*, std::optional<int64_t>>> rows;
  std::vector<LeftOut> left_out;
  std::optional<int64_t> packages;  // packages whose state the hook now keeps
  std::string hook_note;            // why the hook's state was not recorded
  std::vector<std::string> scan_inputs;
  bool relabel_done = false;
  bool failed = false;  // a step could not be completed: the next run completes it
};

constexpr std::pair<label::NewDb, const char*> kDatabaseStateNames[] = {
    {label::NewDb::present, "present"},
    {label::NewDb::created, "created"},
    {label::NewDb::refused, "refused"},
    {label::NewDb::failed, "failed"},
};
constexpr auto kDatabaseStates = util::name_table(kDatabaseStateNames);

// Kernel file systems mounted into a root while it is built (mmdebstrap's hooks run with them):
// nothing in them belongs to the image.
bool kernel_file_system(int dir) {
  struct statfs fs;
  if (::fstatfs(dir, &fs) != 0) return false;
  switch (fs.f_type) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEVPTS_SUPER_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case SECURITYFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case BPF_FS_MAGIC:
      return true;
    default:
      return false;
  }
}

// Whether the root has a dpkg database, whose packages the hook's state records; when not, the
// summary says so.
bool has_dpkg(const util::Root& root, Summary& summary) {
  auto dpkg = root.open(base::kDpkgInfoDir, util::LastLink::follow);
  if (dpkg && dpkg->is_dir()) return true;
  summary.hook_note = "no dpkg database";
  return false;
}

// One regular file of the root on its way to its label and row: opened once in the walk, then
// labelled, typed and digested through the same handle on any core.
struct FileJob {
  std::optional<util::FileAt> file;
  std::string path;              // as the target system names it
  std::string host;              // as the running system names it
  bool to_digest = false;        // a readable regular file, typed and digested when its kind
  const char* no_row = nullptr;  // why it gets no row whatever its kind
  int label_error = 0;           // errno of its labelling, 0 once labelled
  int type = -1;
  std::optional<std::string> digest;
};

// Jobs in flight for each thread. Files come back in the walk's order, so one large file holds
// up the walk once the window is full: a wide window keeps the walk going.
// Each job holds its file open: the window takes at most half the descriptors the process may
// hold.
size_t jobs_per_thread(unsigned threads) {
  struct rlimit limit;
  size_t descriptors = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
  return std::max<size_t>(2, std::min<size_t>(4096, descriptors / 2) / threads);
}

// Raises the soft limit of open descriptors to the hard one: the walk, its jobs and the
// loaders' directories are open at once.
void raise_descriptor_limit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  std::ignore = ::setrlimit(RLIMIT_NOFILE, &limit);
}

// The path of the entry `rel` (relative to the root) as the target system names it.
std::string target_path(std::string_view rel) {
  std::string path(1, '/');
  path.append(rel);
  return path;
}

// Labels every regular file and link of the root as --set-xattr does and digests, on `threads`
// threads, every program, library, script and kernel module among them into `scanned`, as
// --scan over a listing of every file would. With `summary.dry_run`, labels nothing and only
// types the files. The directory of the hook's state, which `hook` writes meanwhile, is walked
// last, once the state is recorded.
void walk_root(const whitelist::LoadOptions& options, unsigned threads,
               std::vector<whitelist::ScanRow>& scanned, Summary& summary, util::Progress& progress,
               HookStateChild& hook) {
  const util::Root& root = options.root;
  const std::string& prefix = root.prefix();
  const bool dry_run = summary.dry_run;
  auto work = [&](FileJob& job) {
    if (!dry_run && label::label_as_set_xattr(*job.file) != 0) job.label_error = errno;
    if (job.to_digest && dry_run) {
      job.type = parse_file_type_fd(job.file->fd.get(), job.host.c_str());
    } else if (job.to_digest) {
      // Digested under the path the file has on the target system.
      job.type = label::type_and_digest(
          *job.file, job.host, HALVO_FT_KMODULE,
          prefix.empty() ? std::nullopt : std::optional<std::string_view>(job.path), job.digest);
    }
    job.file.reset();
  };
  auto take = [&](FileJob& job) {
    progress.add();
    if (job.label_error != 0) {
      summary.left_out.push_back(
          {job.path, std::string("cannot be labelled: ") + std::strerror(job.label_error)});
      summary.failed = true;
    } else {
      ++summary.labelled;
    }
    if (job.no_row) {
      summary.left_out.push_back({std::move(job.path), job.no_row});
      return;
    }
    if (job.type < 0 || static_cast<unsigned>(job.type) > HALVO_FT_KMODULE) return;
    if (!dry_run && (!job.digest || job.digest->size() != 64)) {
      summary.left_out.push_back({std::move(job.path), "cannot be digested"});
      summary.failed = true;
      return;
    }
    ++summary.digested;
    scanned.push_back({std::move(job.path), job.digest.value_or(""), job.type});
  };
  util::OrderedWork<FileJob> files(threads, work, take, jobs_per_thread(threads));
  struct stat top;
  dev_t root_dev = ::fstat(root.fd(), &top) == 0 ? top.st_dev : 0;
  const std::optional<StateParent>& state_parent = hook.state_parent();
  std::optional<std::pair<util::Fd, std::string>> deferred;
  auto visit = [&](const util::DirEntry& e) {
    if (e.type == DT_DIR) {
      struct stat st;
      if (::fstatat(AT_FDCWD, e.name, &st, AT_SYMLINK_NOFOLLOW) != 0) return util::Visit::descend;
      if (state_parent && st.st_dev == state_parent->dev && st.st_ino == state_parent->ino) {
        util::Fd dir(::open(e.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir) return util::Visit::descend;
        deferred.emplace(std::move(dir), std::string(e.rel));
        return util::Visit::skip;
      }
      if (st.st_dev == root_dev) return util::Visit::descend;
      util::Fd dir(::open(e.name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      return dir && kernel_file_system(dir.get()) ? util::Visit::skip : util::Visit::descend;
    }
    if (e.type == DT_LNK) {
      // A link is labelled itself, never followed.
      if (!dry_run && label::label_as_set_xattr(util::entry_here(e.name, e.type)) != 0) {
        summary.left_out.push_back(
            {target_path(e.rel), std::string("cannot be labelled: ") + std::strerror(errno)});
        summary.failed = true;
        return util::Visit::descend;
      }
      ++summary.labelled;
      return util::Visit::descend;
    }
    if (e.type != DT_REG) return util::Visit::descend;
    // Typed before it is opened, opened once; the label, type and digest come from the handle.
    auto file = util::open_at(AT_FDCWD, e.name);
    std::string path = target_path(e.rel);
    if (!file) {
      summary.left_out.push_back(
          {std::move(path), std::string("cannot be opened: ") + std::strerror(errno)});
      summary.failed = true;
      return util::Visit::descend;
    }
    FileJob job;
    job.file = std::move(file);
    job.path = std::move(path);
    job.to_digest = job.file->is_regular() && job.file->readable;
    if (job.to_digest) {
      job.host = prefix + job.path;
      // What a scan list cannot carry gets no row from one: a name over two lines, a path longer
      // than a list's path buffer.
      if (job.path.find('\n') != std::string::npos) {
        job.no_row = "its name holds a newline";
      } else if (job.host.size() > base::kPathBufferLimit) {
        job.no_row = "its path is too long for a scan list";
      }
      job.to_digest = job.no_row == nullptr;
    }
    files.push(std::move(job));
    return util::Visit::descend;
  };
  util::walk_dir(util::Fd(::openat(root.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), visit,
                 util::InDir::yes);
  if (deferred) {
    hook.recorded();
    auto& [dir, rel] = *deferred;
    std::string path;
    util::walk_dir(
        std::move(dir),
        [&](const util::DirEntry& e) {
          path = util::join(rel, e.rel);
          return visit(util::DirEntry{e.dir_fd, e.name, path, e.type});
        },
        util::InDir::yes);
  }
  files.finish();
  // Links are passed over at once and files once done: in the order of their paths, whatever
  // the order they were found in.
  std::stable_sort(summary.left_out.begin(), summary.left_out.end(),
                   [](const LeftOut& a, const LeftOut& b) { return a.path < b.path; });
}

// The special lists of the root that exist there, in --set-special's order.
std::vector<const label::SpecialList*> present_lists(const util::Root& root, label::ListUse use) {
  std::vector<const label::SpecialList*> present;
  for (const label::SpecialList* list : label::special_lists(use)) {
    auto file = root.open(list->path, util::LastLink::follow);
    if (file && file->is_regular()) present.push_back(list);
  }
  return present;
}

// Loads the digested files and then the special lists of the root, as --init-whlist loads a
// scan list of them and then the lists. False when the database could not take them.
bool load(const whitelist::LoadOptions& options, std::vector<whitelist::ScanRow>& scanned,
          Summary& summary) {
  std::string err;
  label::Db db = label::open_db(options.database.path, SQLITE_OPEN_READWRITE, err);
  if (!db || !label::exec(db.get(), whitelist::kLoadCachePragma) ||
      !label::exec(db.get(), "begin;")) {
    std::fprintf(stderr, "halvoctl: cannot open %s: %s\n", printable(options.database.path).c_str(),
                 db ? sqlite3_errmsg(db.get()) : err.c_str());
    return false;
  }
  {
    label::WhitelistWriter writer(db.get());
    whitelist::load_scan_rows(options, writer, scanned);
  }
  if (!label::exec(db.get(), "commit;")) {
    std::fprintf(stderr, "halvoctl: cannot write %s: %s\n",
                 printable(options.database.path).c_str(), sqlite3_errmsg(db.get()));
    return false;
  }
  // The lists of the root, each read where it stands inside it.
  for (const label::SpecialList* list : present_lists(options.root, label::ListUse::load)) {
    auto at = options.root.resolve(list->path, util::LastLink::follow);
    if (at) whitelist::halvo_whlist_init_special_list(options, *at, list->reader);
  }
  for (const label::WhitelistTable& table : label::kWhitelistTables) {
    summary.rows.emplace_back(table.name, label::count_rows(db.get(), table.name));
  }
  return true;
}

// The scan inputs the hook left in the root while packages were installed into it: their files
// are all labelled, digested and loaded by this run, so they are removed, under the lock every
// writer of scan inputs takes. With `remove` false, only named.
bool take_scan_inputs(const util::Root& root, bool remove, Summary& summary) {
  auto dir = root.open(base::kTmpDir, util::LastLink::follow);
  if (!dir || !dir->is_dir()) return true;
  if (remove && ::flock(dir->fd.get(), LOCK_EX) != 0) return false;
  std::vector<std::string> names = scan_input_names(dir->fd.get());
  bool ok = true;
  for (const std::string& name : names) {
    if (remove && ::unlinkat(dir->fd.get(), name.c_str(), 0) != 0) {
      ok = false;
      continue;
    }
    summary.scan_inputs.push_back(util::join(base::kTmpDir, name));
  }
  if (remove) std::ignore = ::fsync(dir->fd.get());
  return ok;
}

void print_json(const Summary& s) {
  Json json(stdout);
  json.begin_object();
  json.path("root", s.root);
  json.key("dry_run").boolean(s.dry_run);
  json.key("database").begin_object();
  json.path("path", s.database);
  json.key("state").string(kDatabaseStates.name(s.database_state));
  json.end_object();
  json.key("labelled").number(static_cast<int64_t>(s.labelled));
  json.key("special_lists").begin_array();
  for (const char* list : s.lists_applied) json.string(list);
  json.end_array();
  json.key("digested").number(static_cast<int64_t>(s.digested));
  json.key("rows").begin_object();
  for (const auto& [table, count] : s.rows) json.key(table).number(count);
  json.end_object();
  json.key("left_out").begin_array();
  for (const LeftOut& left : s.left_out) {
    json.begin_object();
    json.path("path", left.path);
    json.key("reason").string(left.reason);
    json.end_object();
  }
  json.end_array();
  json.key("packages").number(s.packages);
  if (!s.hook_note.empty()) json.key("packages_note").string(s.hook_note);
  json.key("scan_inputs").begin_array();
  for (const std::string& input : s.scan_inputs) json.string(input);
  json.end_array();
  json.key("relabel_done").boolean(s.relabel_done);
  json.key("complete").boolean(!s.failed);
  json.end_object();
  json.finish();
}

void print_text(const Summary& s) {
  if (s.dry_run) {
    if (s.database_state == label::NewDb::created) {
      would("create " + printable(s.database) + " from the schema");
    }
    would("label " + std::to_string(s.labelled) + " files and links");
    for (const char* list : s.lists_applied) would("apply " + std::string(list));
    would("digest and load " + std::to_string(s.digested) +
          " programs, libraries, scripts and kernel modules");
    if (s.hook_note.empty()) {
      would("record the dpkg hook's state for the packages installed in " + printable(s.root));
    }
    for (const std::string& input : s.scan_inputs) would("take in and remove " + input);
    would("mark the relabel status done");
  } else {
    std::printf("database:      %s (%s)\n", printable(s.database).c_str(),
                kDatabaseStates.name(s.database_state));
    std::printf("labelled:      %llu files and links\n",
                static_cast<unsigned long long>(s.labelled));
    std::printf("special lists: %zu applied\n", s.lists_applied.size());
    std::printf("digested:      %llu programs, libraries, scripts and kernel modules\n",
                static_cast<unsigned long long>(s.digested));
    for (const auto& [table, count] : s.rows) {
      std::printf("rows:          %s %s\n", table,
                  count ? std::to_string(*count).c_str() : "unknown");
    }
    if (s.packages) {
      std::printf("packages:      %lld recorded for the dpkg hook\n",
                  static_cast<long long>(*s.packages));
    } else {
      std::printf("packages:      none recorded: %s\n", s.hook_note.c_str());
    }
    std::printf("scan inputs:   %zu taken in\n", s.scan_inputs.size());
    std::printf("relabel:       %s\n", s.relabel_done ? "done" : "not done");
  }
  for (const LeftOut& left : s.left_out) {
    std::printf("left out:      %s: %s\n", printable(left.path).c_str(), left.reason.c_str());
  }
}

// The root as given, without the slashes that end it; "/" stands for the running system.
std::string root_prefix(std::string_view root) {
  while (root.size() > 1 && root.ends_with('/')) root.remove_suffix(1);
  return root == "/" ? std::string() : std::string(root);
}

}  // namespace

int image(const Options& opts) {
  if (opts.paths.size() != 1 || opts.paths[0].empty()) return usage_error();
  Summary summary;
  summary.root = opts.paths[0];
  summary.dry_run = opts.dry_run;
  whitelist::LoadOptions options =
      whitelist::LoadOptions::for_halvo_init(root_prefix(opts.paths[0]));
  if (!options.root.ok()) {
    std::fprintf(stderr, "halvoctl: cannot open the root directory %s: %s\n",
                 printable(summary.root).c_str(), std::strerror(errno));
    return kExitCannot;
  }
  summary.database = options.root.prefix() + base::kWhitelistDbPath;
  std::string err;
  summary.database_state = label::make_whitelist_db(options.root, opts.dry_run, err);
  if (summary.database_state == label::NewDb::refused) {
    std::fprintf(stderr, "halvoctl: %s is a link that leads out of %s: refused\n",
                 printable(summary.database).c_str(), printable(summary.root).c_str());
    return kExitCannot;
  }
  if (summary.database_state == label::NewDb::failed) {
    std::fprintf(stderr, "halvoctl: cannot make %s: %s\n", printable(summary.database).c_str(),
                 err.c_str());
    return kExitCannot;
  }
  options.database = label::locate_whitelist_db(options.root);
  if (!options.database.path.empty()) summary.database = options.database.path;

  // Forked before any thread of the run starts.
  HookStateChild hook;
  if (!opts.dry_run && has_dpkg(options.root, summary)) hook.start(options.root);
  raise_descriptor_limit();
  unsigned threads = opts.jobs != 0 ? opts.jobs : whitelist::scan_threads();
  std::vector<whitelist::ScanRow> scanned;
  {
    util::Progress progress(opts.dry_run ? "looking" : "labelling and digesting");
    walk_root(options, threads, scanned, summary, progress, hook);
  }
  for (const label::SpecialList* list : present_lists(options.root, label::ListUse::label)) {
    summary.lists_applied.push_back(list->path);
  }
  if (!opts.dry_run) {
    label::set_special_mode(options.root, /*relabel_exectl=*/false);
    if (!load(options, scanned, summary)) return kExitCannot;
    if (summary.hook_note.empty()) {
      summary.packages = hook.finish(true);
      if (!summary.packages) {
        summary.hook_note = "the dpkg hook could not record its state";
        summary.failed = true;
      }
    }
    if (!take_scan_inputs(options.root, /*remove=*/true, summary)) summary.failed = true;
    if (!summary.failed) {
      label::set_relabel_flag(options.database.path);
      summary.relabel_done = true;
    }
  } else {
    has_dpkg(options.root, summary);
    take_scan_inputs(options.root, /*remove=*/false, summary);
  }
  if (opts.json) {
    print_json(summary);
  } else {
    print_text(summary);
  }
  return summary.failed ? kExitIncomplete : kExitOk;
}

}  // namespace ctl
