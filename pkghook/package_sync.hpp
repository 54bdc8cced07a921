// Keeping the whitelist true across package operations: after each dpkg run, the files of the
// packages it installed or upgraded are labelled as new original files and handed to the
// whitelist service as a scan input, and the rows of files that packages took away are removed.
#pragma once

#include <string>
#include <vector>

#include "base/paths.hpp"

namespace pkghook {

// Where dpkg keeps each installed package's file list and sums, its status and its diversions,
// and where the hook keeps its own copy of the lists it has handled (the state of the last run).
struct SyncPaths {
  std::string dpkg_info = base::kDpkgInfoDir;
  std::string dpkg_status = base::kDpkgStatusPath;
  std::string dpkg_diversions = base::kDpkgDiversionsPath;
  std::string state_dir = base::kPackageStateDir;
  std::string tmp_dir = base::kTmpDir;
  std::string db = base::kWhitelistDbPath;
};

// What one run found and did.
struct SyncResult {
  std::vector<std::string> changed;  // packages installed or upgraded since the last run
  std::vector<std::string> removed;  // packages removed since the last run
  // Packages whose lists stayed but whose files a diversion added, removed or changed since the
  // last run moved: handled again.
  std::vector<std::string> diverted;
  size_t labelled = 0;  // files and links labelled
  // Files not labelled nor handed over, each with the reason: not what dpkg installed, or
  // replaceable by another user.
  std::vector<std::string> left_out;
  std::string scan_input;  // the scan input written, empty when none
  size_t rows_removed = 0;
  bool first_run = false;  // no state yet: only recorded
};

// Compares dpkg's file lists and diversions with the state, acts on the difference (labels, scan
// input, rows, relabel status) and records the new state. Files are taken where they really are
// (through diversions and directory links) and only when they are what dpkg installed, each with
// what the hook vouched for of it; what waits for a file refused since is taken back; a listed
// path that holds no program any more loses its row of a program. A package that is not
// configured yet (its conffiles not in place), or one of whose files could not be labelled, is
// looked at again by the next run, which passes over the files still as they were handed over.
// A failure is reported on standard error and leaves the state of the last run, so that the next
// run does the work again. False on failure.
bool sync_packages(const SyncPaths& paths, SyncResult& result);

}  // namespace pkghook
