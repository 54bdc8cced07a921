// halvoctl trust remove: takes away the rows of paths (and with -r of the files below them),
// under the path as written or where trust add would have put it.
#include <cstdio>
#include <string>
#include <vector>

#include "ctl/subcommands.hpp"
#include "ctl/trust.hpp"

namespace ctl {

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

}  // namespace ctl
