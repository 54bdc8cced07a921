// The whitelist loaders: fill the whitelist database from a scan list or a special list file.
// halvo-init and the halvo-wlinit service run the same code; `Caller` selects the few points
// where they differ (database path, messages, results, malformed and empty lines, type limit,
// logical path of digests). The rows are written by label::_whlist_insert, whose messages follow
// label::set_diagnostics: the service turns them on.
#pragma once

#include <string>
#include <vector>

#include "label/label.hpp"

namespace init {

enum class Caller { init, service };

struct LoadContext {
  Caller caller = Caller::init;
  // Root mount prefix of the target system; empty for the running system (always empty for the
  // service).
  std::string rootmnt;
};

// Loads the lines "digest path type" of a scan list; the path is everything between the first
// and the last blank. With `ctx.rootmnt` a row takes the path
// that follows the prefix's first occurrence in the line; lines without it are passed over.
// For the service the result is -1 when the
// list cannot be opened, SQLite's code when the database cannot be opened, -1 when the
// transaction cannot begin, else the result of the closing commit (0 or -1); halvo-init ignores
// it.
int halvo_whlist_init_default(const LoadContext& ctx, const std::string& list);

// Loads the files named in a special list file (one path per line, a directory standing for the
// files below it), typing, digesting and reading each file's value with `reader`. The list is
// the running system's; with `ctx.rootmnt` its paths name files of the target system, which
// are digested and recorded under their paths there. Results as for halvo_whlist_init_default.
int halvo_whlist_init_special_list(const LoadContext& ctx, const std::string& list,
                                   label::FileReader reader);

// halvo-init --init-whlist: loads the scan lists `files`, then the parent, script, quorin and
// trust lists, and the readonly list unless `relabel_exectl`; sets the relabel flag.
void init_whlist_mode(const std::string& rootmnt, const std::vector<std::string>& files,
                      bool relabel_exectl);

// halvo-init --relabel-special: labels the files of all seven special lists, then loads the
// parent, script, quorin, trust and readonly lists.
void relabel_special_mode(const std::string& rootmnt);

}  // namespace init
