// halvoctl verify: every row of the whitelist tables that name files, checked against the disk.
// Rows are streamed from the database through a bounded window of jobs that are typed and
// digested on every core, and reported in the order of the tables.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ctl/file_check.hpp"
#include "ctl/subcommands.hpp"
#include "ctl/system_state.hpp"
#include "label/module_status.hpp"
#include "util/atomic_file.hpp"
#include "util/progress.hpp"
#include "whitelist/ordered_scan.hpp"

namespace ctl {
namespace {

constexpr const char* kKinds[] = {"row", "missing", "type", "digest", "label"};

struct Job {
  Row row;
  FileFacts file;
};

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

  void row(const Row& row, const std::vector<Difference>& differences) {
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
         relabel ? sample("halvo_work_pending", *relabel != 1 ? 1 : 0) : std::string());
  return out;
}

// Writes the metrics to `path` as a whole; false after a message when it cannot.
bool write_metrics(const std::string& path, const std::string& text) {
  if (util::write_file_atomic(path, text)) return true;
  std::fprintf(stderr, "halvoctl: cannot write the metrics file %s: %s\n", printable(path).c_str(),
               std::strerror(errno));
  return false;
}

std::optional<int64_t> relabel_status(sqlite3* db) {
  label::Stmt stmt = label::prepare(db, "select relabel from relabel_status limit 1");
  if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW ||
      sqlite3_column_type(stmt.get(), 0) != SQLITE_INTEGER) {
    return std::nullopt;
  }
  return sqlite3_column_int64(stmt.get(), 0);
}

}  // namespace

int verify(const Options& opts) {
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
  std::optional<int64_t> relabel = relabel_status(open.db.get());
  // Every table is counted first, so that the progress line can say how far it has come.
  std::vector<label::Stmt> statements;
  for (const Table& table : kTables) {
    std::string sql = std::string("select path,hash,type,") + table.value_column + " from " +
                      table.name + " order by rowid";
    statements.push_back(label::prepare(open.db.get(), sql.c_str()));
    if (!statements.back()) {
      std::fprintf(stderr, "halvoctl: cannot read %s of %s: %s\n", table.name,
                   printable(open.path).c_str(), sqlite3_errmsg(open.db.get()));
      if (!opts.prometheus.empty()) {
        write_metrics(opts.prometheus, metrics_text(nullptr, false, relabel));
      }
      return kExitCannot;
    }
  }
  util::Progress progress("verifying");
  if (progress.shown() && opts.paths.empty()) {
    int64_t total = 0;
    for (const Table& table : kTables) {
      label::Stmt count = label::prepare(
          open.db.get(), (std::string("select count(*) from ") + table.name).c_str());
      if (count && sqlite3_step(count.get()) == SQLITE_ROW)
        total += sqlite3_column_int64(count.get(), 0);
    }
    progress.set_total(static_cast<uint64_t>(total));
  }

  Report report(opts.json);
  report.begin(*root);
  bool failed = false;
  {
    util::DirCaches caches;
    auto work = [&root, &caches](Job& job) {
      if (!row_is_sound(job.row)) return;
      util::DirCache dirs = caches.take();
      job.file = examine(*root, job.row.path, dirs);
      caches.give(std::move(dirs));
    };
    auto take = [&report, &progress](Job& job) {
      report.row(job.row, compare(job.row, job.file));
      progress.add();
    };
    whitelist::OrderedWork<Job> scan(opts.jobs ? opts.jobs : whitelist::scan_threads(), work, take);
    for (size_t t = 0; t < kTables.size() && !failed; ++t) {
      sqlite3_stmt* stmt = statements[t].get();
      int rc;
      while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        Row row = read_row(kTables[t], stmt);
        if (selected(opts, row.path)) scan.push(Job{std::move(row), FileFacts{}});
      }
      if (rc != SQLITE_DONE) {
        std::fprintf(stderr, "halvoctl: cannot read %s of %s: %s\n", kTables[t].name,
                     printable(open.path).c_str(), sqlite3_errmsg(open.db.get()));
        failed = true;
      }
    }
    scan.finish();
  }
  progress.clear();
  report.end();
  if (!opts.prometheus.empty() &&
      !write_metrics(opts.prometheus, metrics_text(&report, !failed, relabel))) {
    return kExitCannot;
  }
  if (failed) return kExitCannot;
  return report.differs() ? kExitDiffers : kExitOk;
}

}  // namespace ctl
