/*
 * Prepares the files and the database that the whitelist service works on in a sandbox, runs the
 * service there and looks at what it left. Sandbox paths go through box.host() before SQLite or
 * the file system sees them. ServiceBox sets up mounts and directories but no database, which is
 * left to make_db.
 */
#include "tests/support/wlinit_fixture.hpp"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "label/digest.hpp"
#include "tests/support/whitelist_db.hpp"
#include "wlinit/reporting.hpp"

namespace fs = std::filesystem;

namespace wltest {

using testsupport::Sandbox;

void make_db(const Sandbox& box, std::optional<int> relabel) {
  // The schema itself puts one row in relabel_status, so a status is set by updating that row, and
  // nullopt empties the table.
  std::string set = relabel ? "UPDATE relabel_status SET relabel=" + std::to_string(*relabel)
                            : std::string("DELETE FROM relabel_status");
  if (!testsupport::make_whitelist_db(box.host(kDb)) || !db_exec(box, set)) std::abort();
}

bool db_exec(const Sandbox& box, const std::string& sql) {
  return testsupport::db_exec(box.host(kDb), sql);
}

std::vector<std::string> db_rows(const Sandbox& box, const std::string& sql) {
  // Opened read-only, so a statement run here cannot change the database under test.
  return testsupport::db_rows(box.host(kDb), sql, SQLITE_OPEN_READONLY);
}

std::vector<std::string> relabel(const Sandbox& box) {
  return db_rows(box, "SELECT relabel FROM relabel_status");
}

void write_script(const Sandbox& box, std::string_view path) {
  box.write(path, "#!/bin/sh\necho " + std::string(path) + "\n", 0755);
}

void write_program(const Sandbox& box, std::string_view path) {
  auto bytes = testsupport::read_file("/usr/bin/true");
  if (!bytes) std::abort();
  box.write(path, *bytes, 0755);
}

std::string digest_of(const Sandbox& box, std::string_view path) {
  return label::file_digest(box.host(path), path).value_or("no digest");
}

std::vector<std::string> entries_below(const Sandbox& box, std::string_view dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::path root = box.host(dir);
  // An error ends the walk and keeps the names found so far; a missing directory gives an empty
  // list.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // is_directory() follows links, so the second test is what lists a link to a directory; the
    // walk does not go down into it.
    if (!it->is_directory() || it->is_symlink()) {
      names.push_back(fs::relative(it->path(), root).string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

int count(std::string_view text, std::string_view needle) {
  int n = 0;
  // The search resumes behind each match, so overlaps are not counted: "aaa" holds "aa" once. The
  // needle must not be empty, or pos would never move on.
  for (auto pos = text.find(needle); pos != std::string_view::npos;
       pos = text.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

ServiceBox::ServiceBox() : reporting_(wlinit::service_reporting()) {
  if (!unavailable().empty()) return;
  std::string upper = host("/.share-upper"), work = host("/.share-work");
  // overlayfs needs its upper and work directories on the same file system, so both are made side
  // by side in the sandbox's root.
  testsupport::make_dirs(upper);
  testsupport::make_dirs(work);
  std::string options = "lowerdir=/usr/share,upperdir=" + upper + ",workdir=" + work;
  if (::mount("overlay", host("/usr/share").c_str(), "overlay", 0, options.c_str()) != 0) {
    set_unavailable(std::string("cannot overlay /usr/share: ") + std::strerror(errno));
    return;
  }
  write("/sys/kernel/security/halvo/status", "1\n");
  mkdir(kTmp);
}

testsupport::RunResult ServiceBox::run_wlinit() const {
  return run({testsupport::program("halvo-wlinit")});
}

std::future<testsupport::RunResult> ServiceBox::start_wlinit() const {
  // The task uses this box, which must outlive it. The future of std::async waits for the run in
  // its destructor, so dropping the result blocks until the service ends.
  return std::async(std::launch::async, [this] { return run_wlinit(); });
}

bool wait_until(const std::function<bool()>& done, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // done() is asked at least once, even with 0 seconds. The deadline is looked at only between
  // calls, so a done() that blocks is not cut short.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TmpLocks tmp_locks(const Sandbox& box) {
  TmpLocks locks;
  struct stat st;
  if (::stat(box.host(kTmp).c_str(), &st) != 0) return locks;
  // Each line names the locked file as MAJOR:MINOR:INODE, the device numbers in hex; a waiter's
  // line has "->" before the lock's kind.
  char file[64];
  // Device 0:45 with inode 7 gives " 00:2d:7 "; the blank at the end keeps inode 7 from matching
  // inode 70.
  std::snprintf(file, sizeof file, " %02x:%02x:%llu ", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::istringstream lines(testsupport::read_file("/proc/locks").value_or(""));
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" FLOCK ") == std::string::npos || line.find(file) == std::string::npos) continue;
    ++(line.find("->") != std::string::npos ? locks.waiting : locks.held);
  }
  return locks;
}

}  // namespace wltest
