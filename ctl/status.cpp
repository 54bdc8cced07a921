// halvoctl status: the module's state, the whitelist database, the service's pending work and
// the device policy, each reported as found; a missing part is a finding, not a failure.
#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "base/paths.hpp"
#include "ctl/file_check.hpp"
#include "ctl/subcommands.hpp"
#include "ctl/system_state.hpp"
#include "devctl/policy_file.hpp"
#include "label/module_status.hpp"
#include "util/path_text.hpp"

namespace ctl {
namespace {

// The status items the platform answers for.
constexpr std::array<int, 10> kStatusItems = {0, 1, 2, 3, 4, 5, 6, 9, 10, 11};
// A policy file larger than this is not read for a summary.
constexpr size_t kPolicyReadLimit = 64 << 20;

// Holds what module_state() read; version stays empty when it could not be read, which is printed
// as null or "unavailable".
struct ModuleState {
  bool enabled = false;
  std::optional<std::string> version;
  std::vector<std::pair<int, int>> items;  // item, value (-1: unavailable)
};

// Three cases are told apart: missing (present false, error empty), there but not opened (present
// true, error set), and opened, the only case in which relabel and rows are filled in.
struct DatabaseState {
  std::string path;
  bool present = false;
  std::string error;
  std::optional<int64_t> relabel;
  // Rows of each table of label::kWhitelistTables, then objects_list; nullopt when the table is
  // missing.
  std::vector<std::pair<const char*, std::optional<int64_t>>> rows;
};

// When present is true, exactly one of error and summary is set; print_text relies on this when it
// reads summary without testing it. kept_damaged can hold names even when the policy file itself
// is missing.
struct PolicyState {
  std::string path;
  bool present = false;
  std::string error;
  std::optional<devctl::PolicySummary> summary;
  std::vector<std::string> kept_damaged;
};

// What the dpkg hook keeps: how many packages it follows and when it last ran.
struct PackageState {
  bool followed = false;  // the hook has recorded the installed packages
  int64_t packages = 0;
  // Has a meaning only when followed is true; the JSON output gives null otherwise.
  int64_t last_run = 0;  // seconds since the epoch
};

// One snapshot of the system, filled by status() before anything is printed, so the text and JSON
// forms report from the same data.
struct State {
  ModuleState module;
  PackageState packages;
  DatabaseState database;
  std::vector<std::string> scan_inputs;
  bool scan_dir_present = false;
  bool exectl_marker = false;
  PolicyState policy;
};

ModuleState module_state() {
  ModuleState m;
  // Only a result of exactly 0 counts as enabled; every other value is shown as disabled.
  m.enabled = label::module_is_disabled() == 0;
  std::string version;
  if (label::module_version_read(version) == 0) m.version = version;
  for (int item : kStatusItems) m.items.emplace_back(item, label::module_status_get(item));
  return m;
}

DatabaseState database_state(const util::Root& root) {
  DatabaseState d;
  OpenDb open = open_whitelist(root);
  d.path = open.path;
  d.present = !open.missing;
  d.error = open.error;
  // A database that is missing or did not open leaves relabel and rows empty; path and error
  // already say which it was.
  if (!open.db) return d;
  d.relabel = label::read_relabel(open.db.get());
  for (const label::WhitelistTable& table : label::kWhitelistTables) {
    d.rows.emplace_back(table.name, label::count_rows(open.db.get(), table.name));
  }
  d.rows.emplace_back(label::kObjectsTable, label::count_rows(open.db.get(), label::kObjectsTable));
  return d;
}

// The scan inputs the service would take, and whether its temp directory is there.
std::vector<std::string> scan_inputs(const util::Root& root, bool& present) {
  auto dir = root.open(kTmpDir, util::LastLink::follow);
  // Something other than a directory at this path is reported like a missing one. The flag is set
  // on every path, so the caller can tell an absent directory from an empty one.
  present = dir && dir->is_dir();
  if (!present) return {};
  return scan_input_names(dir->fd.get());
}

// Declared ahead because package_state() uses it before its definition.
std::optional<std::string> read_regular(const util::FileAt& file);

PackageState package_state(const util::Root& root) {
  PackageState p;
  auto index = root.open(base::kPackageIndexPath, util::LastLink::keep);
  auto text = index ? read_regular(*index) : std::nullopt;
  // An index that is absent or cannot be read leaves followed false, with no error of its own.
  if (!text) return p;
  p.followed = true;
  // Counts line ends, one per package: "a\nb\n" gives 2, while a last line without its line end
  // would not be counted.
  p.packages = std::count(text->begin(), text->end(), '\n');
  // The time comes from the index file's modification time, not from its content.
  p.last_run = index->st.st_mtim.tv_sec;
  return p;
}

// Updates of packages wait for the service while scan inputs wait and a run is pending.
bool package_updates_pending(const State& s) {
  // An unknown relabel value gives false, and so does an empty list of inputs. The database's own
  // "pending" in the JSON output looks at relabel alone, so the two can differ.
  return !s.scan_inputs.empty() && s.database.relabel && *s.database.relabel != label::kRelabelDone;
}

std::string utc_time(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  char buf[32];
  // The order matters: tm is filled by gmtime_r before strftime reads it, and a failed conversion
  // skips strftime. For 0 seconds the text is "1970-01-01 00:00:00 UTC", 23 characters, which fits
  // the buffer.
  if (!::gmtime_r(&t, &tm) || std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0) {
    return "-";
  }
  return buf;
}

// The package index and the policy file are both read through here, so one size limit holds for
// both.
std::optional<std::string> read_regular(const util::FileAt& file) {
  return util::read_all(file, kPolicyReadLimit);
}

PolicyState policy_state(const util::Root& root) {
  PolicyState p;
  std::string_view full = base::kPolicyFilePath;
  std::string dir_path = util::dir_of(full), base(util::base_name(full));
  p.path = root.prefix() + std::string(full);
  auto dir = root.open(dir_path, util::LastLink::follow);
  if (!dir || !dir->is_dir()) return p;
  // Collected before the policy file is opened, so kept originals are reported even when the
  // policy is gone.
  p.kept_damaged = devctl::kept_damaged_originals(dir->fd.get(), base);
  auto file = util::open_at(dir->fd.get(), base);
  if (!file) return p;
  p.present = true;
  auto content = read_regular(*file);
  if (!content) {
    p.error = file->is_regular() ? "cannot be read" : "not a regular file";
    return p;
  }
  p.summary = devctl::summarize_policy(*content);
  if (!p.summary) p.error = "holds no policy";
  return p;
}

void print_json(const util::Root& root, const State& s) {
  Json json(stdout);
  json.begin_object();
  json.path("root", root.is_system() ? "/" : root.prefix());
  json.key("module").begin_object();
  json.key("enabled").boolean(s.module.enabled);
  json.key("version");
  // Both branches write a value, because a key must be followed by exactly one.
  s.module.version ? json.string(*s.module.version) : json.null();
  json.key("status_items").begin_object();
  for (auto [item, value] : s.module.items) {
    json.key(std::to_string(item));
    value < 0 ? json.null() : json.number(value);
  }
  // Closes status_items first, then module.
  json.end_object().end_object();

  const DatabaseState& d = s.database;
  json.key("database").begin_object();
  json.path("path", d.path);
  json.key("present").boolean(d.present);
  json.key("error");
  d.error.empty() ? json.null() : json.string(d.error);
  json.key("relabel").number(d.relabel);
  json.key("pending").boolean(d.relabel && *d.relabel != label::kRelabelDone);
  json.key("relabel_meaning").string(label::relabel_meaning(d.relabel));
  json.key("rows").begin_object();
  // A missing table is written as null, which keeps it distinct from an empty one with 0 rows.
  for (auto& [table, count] : d.rows) json.key(table).number(count);
  json.end_object().end_object();

  json.key("scan_inputs").begin_object();
  json.key("directory").string(kTmpDir);
  json.key("present").boolean(s.scan_dir_present);
  json.key("files").begin_array();
  for (const std::string& name : s.scan_inputs) json.string(name);
  json.end_array().end_object();
  json.key("exectl_marker").boolean(s.exectl_marker);

  json.key("package_updates").begin_object();
  json.key("followed").boolean(s.packages.followed);
  json.key("packages").number(s.packages.packages);
  json.key("last_run");
  s.packages.followed ? json.number(s.packages.last_run) : json.null();
  json.key("pending").boolean(package_updates_pending(s));
  json.end_object();

  const PolicyState& p = s.policy;
  json.key("policy").begin_object();
  json.path("path", p.path);
  json.key("present").boolean(p.present);
  json.key("error");
  p.error.empty() ? json.null() : json.string(p.error);
  json.key("nodes");
  p.summary ? json.number(static_cast<int64_t>(p.summary->nodes)) : json.null();
  // Also false when there is no summary, so it has to be read together with "error".
  json.key("damaged").boolean(p.summary && p.summary->damaged);
  json.key("kept_damaged").begin_array();
  for (const std::string& name : p.kept_damaged) json.string(name);
  json.end_array().end_object();
  json.end_object().finish();
}

// Pads the name to 16 columns and adds a space: "module:" takes 7, gets 9 more, and its value
// starts in column 18.
void line(const char* name, const std::string& value) {
  std::printf("%-16s %s\n", name, value.c_str());
}

void print_text(const State& s) {
  line("module:", s.module.enabled ? "enabled" : "disabled");
  line("version:", s.module.version ? printable(*s.module.version) : "unavailable");
  std::string items;
  for (auto [item, value] : s.module.items) {
    if (!items.empty()) items += ' ';
    items.append(std::to_string(item)).append("=");
    items.append(value < 0 ? std::string("-") : std::to_string(value));
  }
  line("status items:", items);

  const DatabaseState& d = s.database;
  std::string db = printable(d.path);
  if (!d.present) db += " (missing)";
  if (!d.error.empty()) db += " (cannot be read: " + printable(d.error) + ")";
  line("database:", db);
  if (d.present && d.error.empty()) {
    line("relabel:", (d.relabel ? std::to_string(*d.relabel) : std::string("-")) + " (" +
                         label::relabel_meaning(d.relabel) + ")");
    for (auto& [table, count] : d.rows) {
      // The temporary string behind c_str() lives until the printf call has ended, so it must stay
      // inside this expression.
      std::printf("  %-14s %s\n", table,
                  count ? (std::to_string(*count) + " rows").c_str() : "missing table");
    }
  }

  std::string inputs = s.scan_dir_present ? std::to_string(s.scan_inputs.size()) + " in " + kTmpDir
                                          : std::string(kTmpDir) + " missing";
  line("scan inputs:", inputs);
  for (const std::string& name : s.scan_inputs) std::printf("  %s\n", printable(name).c_str());
  line("/.exectl:", s.exectl_marker ? "present" : "absent");
  line("packages:",
       s.packages.followed
           ? std::to_string(s.packages.packages) + " followed by the dpkg hook, last run " +
                 utc_time(s.packages.last_run) +
                 (package_updates_pending(s) ? "; updates wait for the service" : "; nothing waits")
           : std::string("not followed (the dpkg hook has not run)"));

  const PolicyState& p = s.policy;
  std::string policy = printable(p.path);
  if (!p.present) {
    policy += " (missing)";
  } else if (!p.error.empty()) {
    // This error is one of the fixed texts set in policy_state(), so it is printed as it is; names
    // and paths from the system go through printable().
    policy += " (" + p.error + ")";
  } else {
    policy += ": " + std::to_string(p.summary->nodes) + " nodes";
    if (p.summary->damaged) policy += ", damaged";
  }
  line("device policy:", policy);
  for (const std::string& name : p.kept_damaged) {
    std::printf("  kept damaged original %s\n", printable(name).c_str());
  }
}

}  // namespace

// Operands and --jobs are refused. Past that, only a root that cannot be opened gives kExitCannot;
// missing or unreadable parts are printed and the status stays 0.
int status(const Options& opts) {
  if (!opts.paths.empty() || opts.jobs != 0) return usage_error();
  auto root = open_root(opts);
  if (!root) return kExitCannot;
  State s;
  s.module = module_state();
  s.database = database_state(*root);
  s.scan_inputs = scan_inputs(*root, s.scan_dir_present);
  // Only whether it can be opened counts; a failure of any kind reads as absent.
  s.exectl_marker = root->open(kExectlMarker, util::LastLink::keep).has_value();
  s.packages = package_state(*root);
  s.policy = policy_state(*root);
  if (opts.json) {
    print_json(*root, s);
  } else {
    print_text(s);
  }
  return kExitOk;
}

}  // namespace ctl
