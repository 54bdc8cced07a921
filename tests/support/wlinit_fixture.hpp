// Fixtures for the whitelist service's tests: a sandbox with the module enabled, a whitelist
// database made from the project's schema, and files to scan.
#pragma once

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/reporting.hpp"
#include "tests/support/sandbox.hpp"

namespace wltest {

inline constexpr const char* kDb = "/etc/halvo/db/whlist.db";
inline constexpr const char* kTmp = "/etc/halvo/tmp";

// Creates the whitelist database in `box` with the relabel status `relabel`, or with an empty
// relabel_status table when it is nullopt.
void make_db(const testsupport::Sandbox& box, std::optional<int> relabel);
// Runs `sql` on the sandbox's database; false on failure.
bool db_exec(const testsupport::Sandbox& box, const std::string& sql);
// The rows of `sql`, each row's columns joined by '|' (NULL as "NULL").
std::vector<std::string> db_rows(const testsupport::Sandbox& box, const std::string& sql);
// The relabel status column of every row.
std::vector<std::string> relabel(const testsupport::Sandbox& box);

// Writes an executable shell script at `path` whose content names the path (so every script
// has its own digest).
void write_script(const testsupport::Sandbox& box, std::string_view path);
// Copies a real ELF program (this test binary's own /usr/bin/true) to `path`.
void write_program(const testsupport::Sandbox& box, std::string_view path);
// The digest a scan list carries for `path` inside the sandbox.
std::string digest_of(const testsupport::Sandbox& box, std::string_view path);

// The names (relative to `dir`) of the non-directory entries below `dir`, sorted.
std::vector<std::string> entries_below(const testsupport::Sandbox& box, std::string_view dir);

// How often `needle` occurs in `text`.
int count(std::string_view text, std::string_view needle);

// Asks `done` every millisecond for up to `seconds`; whether it came true.
bool wait_until(const std::function<bool()>& done, int seconds = 20);

// The flock(2) locks on the sandbox's temp directory, as /proc/locks shows them: those held and
// those waited for.
struct TmpLocks {
  int held = 0;
  int waiting = 0;
};
TmpLocks tmp_locks(const testsupport::Sandbox& box);

// A sandbox with the module enabled, the temp directory and a writable /usr/share (an overlay
// on the read-only one) for the readonly list. While it lives, the service's functions called in
// the test report where the service's main sends them.
class ServiceBox : public testsupport::Sandbox {
 public:
  ServiceBox();
  testsupport::RunResult run_wlinit() const;
  // Runs the service in the background; the result arrives when it ends.
  std::future<testsupport::RunResult> start_wlinit() const;

 private:
  testsupport::ScopedReporting reporting_;
};

}  // namespace wltest
