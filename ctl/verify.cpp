// halvoctl verify: every row of the whitelist tables that name files, checked against the disk.
// Rows are streamed from the database through a bounded window of jobs that are typed and
// digested on every core, and reported in the order of the tables.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ctl/file_check.hpp"
#include "ctl/subcommands.hpp"
#include "ctl/system_state.hpp"
#include "label/module_status.hpp"
#include "util/atomic_file.hpp"
#include "util/ordered_work.hpp"
#include "util/progress.hpp"
#include "whitelist/ordered_scan.hpp"

namespace ctl {
namespace {

constexpr const char* kKinds[] = {"row", "missing", "type", "digest", "label"};

struct Check {
  label::WhitelistRow row;
  FileFacts file;
};
// Jobs move through the window by their pointer alone.
using Job = std::unique_ptr<Check>;

// True when `path` is `under` or lies below it.
bool is_under(std::string_view path, std::string_view under) {
  while (under.size() > 1 && under.back() == '/') under.remove_suffix(1);
  if (under == "/") return path.starts_with('/');
  return path.starts_with(under) && (path.size() == under.size() || path[under.size()] == '/');
}

bool selected(const Options& opts, std::string_view path) {
  if (opts.paths.empty()) return true;
  for (const std::string& under : opts.paths) {
    if (is_under(path, under)) return true;
  }
  return false;
}

// Where the differences go: text lines or the members of the JSON array.
class Report {
 public:
  explicit Report(bool json) : json_(json ? std::optional<Json>(Json(stdout)) : std::nullopt) {}

  void begin(const util::Root& root) {
    if (!json_) return;
    json_->begin_object();
    json_->path("root", root.is_system() ? "/" : root.prefix());
    json_->key("differences").begin_array();
  }

  void row(const label::WhitelistRow& row, const std::vector<Difference>& differences) {
    ++checked_;
    if (differences.empty()) return;
    ++differing_;
    for (const Difference& d : differences) {
      ++counts_[d.kind];
      if (json_) {
        json_->begin_object();
        json_->key("kind").string(d.kind);
        json_->key("table").string(row.table->name);
        json_->path("path", row.path);
        json_->key("expected").string(d.expected);
        json_->key("found").string(d.found);
        json_->end_object();
      } else if (std::string_view(d.kind) == "row") {
        std::printf("%-7s  %-14s  %s  (hash \"%s\")\n", d.kind, row.table->name,
                    printable(row.path).c_str(), printable(row.hash).c_str());
      } else {
        std::printf("%-7s  %-14s  %s  (expected %s, found %s)\n", d.kind, row.table->name,
                    printable(row.path).c_str(), printable(d.expected).c_str(),
                    printable(d.found).c_str());
      }
    }
  }

  void end() {
    if (json_) {
      json_->end_array();
      json_->key("checked").number(checked_);
      json_->key("differing").number(differing_);
      json_->key("counts").begin_object();
      for (const char* kind : kKinds) json_->key(kind).number(counts_[kind]);
      json_->end_object().end_object().finish();
      return;
    }
    std::printf("%lld rows checked, %lld differ", static_cast<long long>(checked_),
                static_cast<long long>(differing_));
    const char* sep = ": ";
    for (const char* kind : kKinds) {
      if (counts_[kind] == 0) continue;
      std::printf("%s%lld %s", sep, static_cast<long long>(counts_[kind]), kind);
      sep = ", ";
    }
    std::printf("\n");
    std::fflush(stdout);
  }

  bool differs() const { return differing_ > 0; }
  int64_t checked() const { return checked_; }
  int64_t differing() const { return differing_; }
  int64_t count(const char* kind) const {
    auto found = counts_.find(kind);
    return found == counts_.end() ? 0 : found->second;
  }

 private:
  std::optional<Json> json_;
  int64_t checked_ = 0;
  int64_t differing_ = 0;
  std::map<std::string_view, int64_t> counts_;
};

// Rows name absolute paths: a relative filter would select nothing and report a clean check.
bool filters_are_absolute(const Options& opts) {
  for (const std::string& path : opts.paths) {
    if (!path.starts_with('/')) {
      std::fprintf(stderr, "halvoctl: %s is not an absolute path\n", printable(path).c_str());
      return false;
    }
  }
  return true;
}

// How many rows there are in all, so that the progress line can say how far it has come.
uint64_t total_rows(sqlite3* db) {
  uint64_t total = 0;
  for (const label::WhitelistTable& table : label::kWhitelistTables) {
    total += static_cast<uint64_t>(label::count_rows(db, table.name).value_or(0));
  }
  return total;
}

// Streams the selected rows of every table through a bounded window of jobs that look their files
// up on every core, and hands each checked row to `report` in the order of the tables. False when
// a table could not be read.
bool check_rows(const Options& opts, const util::Root& root, const OpenDb& open, Report& report,
                util::Progress& progress) {
  // Each page of the tables is read once, in order: a small cache keeps reusing the same memory
  // where the default one would take new pages from the system for the whole database.
  sqlite3_exec(open.db.get(), "PRAGMA cache_size = 32", nullptr, nullptr, nullptr);
  std::vector<label::RowReader> tables;
  for (const label::WhitelistTable& table : label::kWhitelistTables) {
    tables.emplace_back(open.db.get(), table);
    if (!tables.back().ok()) {
      std::fprintf(stderr, "halvoctl: cannot read %s of %s: %s\n", table.name,
                   printable(open.path).c_str(), sqlite3_errmsg(open.db.get()));
      return false;
    }
  }
  util::DirCaches caches;
  auto work = [&root, &caches](Job& job) {
    if (!row_is_sound(job->row)) {
      job->file = FileFacts{};
      return;
    }
    util::DirCache dirs = caches.take();
    examine(root, job->row.path, dirs, job->file);
    caches.give(std::move(dirs));
  };
  // Checked jobs come back to be filled with the next rows: their strings keep their buffers, so
  // that reading a row and its label allocates nothing once the window is full. A few are kept:
  // jobs are taken about as fast as rows are read. Taken and pushed on this thread only.
  constexpr size_t kSpareJobs = 64;
  std::vector<Job> spare;
  spare.reserve(kSpareJobs);
  auto take = [&report, &progress, &spare](Job& job) {
    report.row(job->row, compare(job->row, job->file));
    progress.add();
    if (spare.size() < kSpareJobs) spare.push_back(std::move(job));
  };
  util::OrderedWork<Job> scan(opts.jobs ? opts.jobs : whitelist::scan_threads(), work, take);
  bool read = true;
  for (label::RowReader& rows : tables) {
    for (;;) {
      Job job;
      if (spare.empty()) {
        job = std::make_unique<Check>();
      } else {
        job = std::move(spare.back());
        spare.pop_back();
      }
      bool more = rows.next(job->row);
      if (!more || !selected(opts, job->row.path)) {
        if (spare.size() < kSpareJobs) spare.push_back(std::move(job));
        if (more) continue;
        break;
      }
      scan.push(std::move(job));
    }
    if (rows.failed()) {
      std::fprintf(stderr, "halvoctl: cannot read %s of %s: %s\n", rows.table().name,
                   printable(open.path).c_str(), sqlite3_errmsg(open.db.get()));
      read = false;
      break;
    }
  }
  scan.finish();
  return read;
}

// What a run of verify tells a monitoring system, in the text exposition format that the node
// exporter's text-file collector reads. `report` is null when the rows could not be read.
std::string metrics_text(const Report* report, bool complete, std::optional<int64_t> relabel) {
  std::string out;
  auto metric = [&out](const char* name, const char* help, const std::string& samples) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" gauge\n").append(samples);
  };
  auto sample = [](const char* name, int64_t value) {
    return std::string(name) + " " + std::to_string(value) + "\n";
  };
  metric("halvo_verify_success", "1 when the last run of halvoctl verify read every row.",
         sample("halvo_verify_success", complete ? 1 : 0));
  metric("halvo_verify_rows_checked", "Whitelist rows checked against the disk by the last run.",
         sample("halvo_verify_rows_checked", report ? report->checked() : 0));
  metric("halvo_verify_rows_differing", "Rows that differ from their files in the last run.",
         sample("halvo_verify_rows_differing", report ? report->differing() : 0));
  std::string by_kind;
  for (const char* kind : kKinds) {
    by_kind += std::string("halvo_verify_differences{kind=\"") + kind + "\"} " +
               std::to_string(report ? report->count(kind) : 0) + "\n";
  }
  metric("halvo_verify_differences", "Differences found by the last run, by kind.", by_kind);
  metric(
      "halvo_verify_last_run_timestamp_seconds",
      "When the last run ended, in seconds since the epoch.",
      sample("halvo_verify_last_run_timestamp_seconds", static_cast<int64_t>(std::time(nullptr))));
  metric("halvo_module_enabled", "1 while the halvo security module is enabled.",
         sample("halvo_module_enabled", label::module_is_disabled() == 0 ? 1 : 0));
  // Unknown when the relabel status cannot be read: no sample rather than a guess.
  metric("halvo_work_pending",
         "1 while the whitelist service has work pending (relabel status other than 1).",
         relabel ? sample("halvo_work_pending", *relabel != label::kRelabelDone ? 1 : 0)
                 : std::string());
  return out;
}

// Writes the metrics to `path` as a whole; false after a message when it cannot. The file is
// always the caller's, readable by all: the exporter's directory may hold another user's older
// one, whose owner the daily check's unit, without CAP_CHOWN, could not give the new file.
bool write_metrics(const std::string& path, const std::string& text) {
  if (util::write_file_atomic(path, text, 0644)) return true;
  std::fprintf(stderr, "halvoctl: cannot write the metrics file %s: %s\n", printable(path).c_str(),
               std::strerror(errno));
  return false;
}

}  // namespace

int verify(const Options& opts) {
  if (!filters_are_absolute(opts)) return kExitCannot;
  auto root = open_root(opts);
  if (!root) return kExitCannot;
  OpenDb open = open_whitelist(*root);
  if (!open.db) {
    std::fprintf(stderr, "halvoctl: cannot open the whitelist database %s: %s\n",
                 printable(open.path).c_str(),
                 open.missing ? "No such file or directory" : printable(open.error).c_str());
    if (!opts.prometheus.empty()) {
      write_metrics(opts.prometheus, metrics_text(nullptr, false, std::nullopt));
    }
    return kExitCannot;
  }
  std::optional<int64_t> relabel = label::read_relabel(open.db.get());
  util::Progress progress("verifying");
  if (progress.shown() && opts.paths.empty()) progress.set_total(total_rows(open.db.get()));
  Report report(opts.json);
  report.begin(*root);
  bool read = check_rows(opts, *root, open, report, progress);
  progress.clear();
  report.end();
  if (!opts.prometheus.empty() &&
      !write_metrics(opts.prometheus, metrics_text(&report, read, relabel))) {
    return kExitCannot;
  }
  if (!read) return kExitCannot;
  return report.differs() ? kExitDiffers : kExitOk;
}

}  // namespace ctl
