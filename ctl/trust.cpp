// halvoctl trust: rows for files that no package ships (a program built locally, a kernel module
// that DKMS built, a file a maintainer script made), written by the administrator's own hand, and
// taken away again. A file is trusted only when no user but root can replace it before the module
// checks it; it is looked up once, typed before it is opened, and digested and labelled through
// the one handle. All rows of one run go in one transaction, which is taken before any label is
// touched; when it cannot be committed, every label the run changed is put back.
// The subcommands are apart: trust_add.cpp and trust_remove.cpp.
#include "ctl/trust.hpp"

#include <cstdio>

#include "base/paths.hpp"
#include "ctl/subcommands.hpp"

namespace ctl {

bool Rows::put(const Outcome& row, bool& replaced) {
  size_t removed = 0;
  if (!label::delete_rows(db_, {row.path}, removed, label::kExecutableTables)) return false;
  replaced = removed > 0;
  return label::put_row(db_, {row.table, row.path, row.hash, row.type, row.value});
}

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

int trust(const Options& opts) {
  if (opts.paths.size() < 2) return usage_error();
  std::vector<std::string> paths(opts.paths.begin() + 1, opts.paths.end());
  if (opts.paths[0] == "add") return trust_add(opts, paths);
  if (opts.paths[0] == "remove") return trust_remove(opts, paths);
  return usage_error();
}

}  // namespace ctl
