// The state the dpkg hook keeps between its runs, in its state directory: the stamps of the file
// lists it handled, a copy of each, where each package's listed files really are, what it vouched
// for of the files it handed over, and dpkg's diversions as the last run found them. A run reads
// it at the start and records the new state only once its work is done, so that a failure on the
// way makes the next run do the work again.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkghook/dpkg_db.hpp"
#include "util/vouched.hpp"

namespace pkghook {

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

// The stamps of file lists, by package.
using Index = std::map<std::string, Stamp>;

// A file the hook handed over: what it vouched for, and whether the label is all the hook's (the
// file had none before).
struct Handed {
  util::Vouched vouched;
  bool whole_label = false;
};
using HandedFiles = std::map<std::string, Handed>;  // by real location

// What is recorded of one package handled by a run.
struct PackageRecord {
  std::string list;  // its file list as dpkg wrote it
  // Its listed paths that are elsewhere on disk: two lines each, the listed path and the real
  // one, as diversions are written. Empty when none is.
  std::string located;
  HandedFiles handed;  // the files handed over that are still what the hook vouched for
};

class PackageState {
 public:
  explicit PackageState(const std::string& dir);

  // The stamps of the lists handled; nothing when the hook has not run before. False (errno set)
  // when the index exists but cannot be read.
  bool read_index(std::optional<Index>& index) const;
  // dpkg's diversions as the last run found them, empty when the state has no copy yet (every
  // diversion then counts as new). False (errno set) when they cannot be read.
  bool read_diversions(Diversions& diversions) const;
  // The copy of the package's list the last run handled; nothing when there is none.
  std::optional<std::string> list(const std::string& package) const;
  // The real locations recorded of the package's listed paths, by listed path.
  std::map<std::string, std::string> located(const std::string& package) const;
  // What the hook handed over of the package and kept.
  HandedFiles handed(const std::string& package) const;

  // Records `packages` handled, forgets `removed`, and keeps `index` and the text of dpkg's
  // `diversions` as the new state. False on a failure, reported.
  bool record(const std::map<std::string, PackageRecord>& packages,
              const std::vector<std::string>& removed, const Index& index,
              const std::string& diversions) const;

  const std::string& index_path() const { return index_; }
  const std::string& diversions_path() const { return diversions_; }

 private:
  std::string index_;       // the stamps of the lists handled
  std::string copies_;      // a copy of each list handled
  std::string located_;     // the real locations of each package's files where they differ
  std::string handed_;      // what the hook vouched for of each package's files it handed over
  std::string diversions_;  // a copy of dpkg's diversions file as the last run found it
};

// Reports that `what` failed on `path`, with errno's reason.
void report_failure(const char* what, const std::string& path);

}  // namespace pkghook
