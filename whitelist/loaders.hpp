// The whitelist loaders: fill the whitelist database from a scan list or a special list file.
// halvo-init and the halvo-wlinit service run the same code; their LoadOptions carry the points
// where they differ. Their messages are diagnostics (util::Kind::diagnostic): halvo-init shows them
// with --debug, the service always.
#pragma once

#include <string>
#include <vector>

#include "label/label.hpp"
#include "label/whitelist_db.hpp"
#include "whitelist/load_options.hpp"

namespace whitelist {

// The page cache of a load's connection: 16 MiB, about the path index of 200,000 rows.
inline constexpr const char* kLoadCachePragma = "pragma cache_size=-16384;";

// Loads the lines "digest path type" of a scan list; the path is everything between the first
// and the last blank. Under the prefix of `options.root` a row takes the path that follows the
// prefix's first occurrence in the line; lines without it are passed over. The result is -1 when
// the list cannot be opened, SQLite's code when the database cannot be opened, -1 when the
// transaction cannot begin, else the result of the closing commit (0 or -1); halvo-init ignores it.
int halvo_whlist_init_default(const LoadOptions& options, const std::string& list);

// Loads the files named in a special list file (one path per line, a directory standing for the
// files below it), typing, digesting and reading each file's value with `reader`. The list is
// the running system's; under the prefix of `options.root` its paths name files of the target
// system, which are digested and recorded under their paths there. Results as for
// halvo_whlist_init_default.
int halvo_whlist_init_special_list(const LoadOptions& options, const std::string& list,
                                   label::FileReader reader);

// A line of a scan list as a scan made it: the path as the target system sees it (below the
// prefix of the options' root), the digest text and the type index.
struct ScanRow {
  std::string path, digest;
  int type = -1;
};

// Loads `scanned` (taken) through `writer`, inside its caller's transaction, as
// halvo_whlist_init_default loads a scan list holding them in this order: each row with the label
// its file carries now, a file whose label cannot be read left out and reported.
void load_scan_rows(const LoadOptions& options, label::WhitelistWriter& writer,
                    std::vector<ScanRow>& scanned);

}  // namespace whitelist
