// halvo-wlinit with 1, 2, ... scan workers over the same scan inputs: each run in a fresh
// sandbox (the service reads and writes fixed paths), with the module enabled, the whitelist
// marked for a rebuild and 8 scan inputs of 4 KiB files in /etc/halvo/tmp.
//
// Usage: halvo-bench-wlinit FILES WORKERS...
// Prints one line per run: "workers seconds peak_kib cpu_seconds rows".
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/sandbox.hpp"
#include "tests/wlinit/wlinit_fixture.hpp"

namespace {

constexpr int kInputs = 8;

// One run; false when the sandbox could not be had or the service did not end normally.
bool run(int files, int workers) {
  wltest::ServiceBox box;
  if (!box.unavailable().empty()) {
    std::fprintf(stderr, "no sandbox: %s\n", box.unavailable().c_str());
    return false;
  }
  const std::string filler(4096 - 64, 'x');
  std::vector<std::string> lists(kInputs);
  for (int i = 0; i < files; ++i) {
    std::string path = "/opt/bench/d" + std::to_string(i / 1000) + "/f" + std::to_string(i);
    // Scripts of 4 KiB, each with content of its own.
    std::string head = "#!/bin/sh\n# " + std::to_string(i) + "\n";
    box.write(path, head + filler.substr(0, 4096 - head.size()), 0755);
    lists[static_cast<size_t>(i % kInputs)] += path + "\n";
  }
  // The first run warms what a fresh system has cold (the files' pages, the allocator); the
  // second is measured. Each starts from a new database and the same scan inputs.
  testsupport::RunResult r;
  for (int pass = 0; pass < 2; ++pass) {
    std::remove(box.host(wltest::kDb).c_str());
    wltest::make_db(box, 0);
    box.write("/etc/halvo/ncpu", std::to_string(workers) + "\n");
    for (int input = 0; input < kInputs; ++input) {
      box.write("/etc/halvo/tmp/scan_000" + std::to_string(input + 1),
                lists[static_cast<size_t>(input)]);
    }
    r = box.run({"/usr/bin/time", "-f", "%e %M %U %S", "-o", "/tmp/time",
                 testsupport::program("halvo-wlinit")},
                {}, 3600);
    if (r.status != 0) break;
  }
  auto times = box.read("/tmp/time");
  auto rows = wltest::db_rows(box, "select count(*) from exectl_whlist");
  if (r.status != 0 || !times || rows.empty()) {
    std::fprintf(stderr, "halvo-wlinit failed (%d): %s\n", r.status, r.err.c_str());
    return false;
  }
  double seconds = 0, user = 0, sys = 0;
  long peak = 0;
  std::sscanf(times->c_str(), "%lf %ld %lf %lf", &seconds, &peak, &user, &sys);
  std::printf("%d %.3f %ld %.3f %s\n", workers, seconds, peak, user + sys, rows[0].c_str());
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FILES WORKERS...\n", argv[0]);
    return 2;
  }
  if (!testsupport::enter_private_mount_namespace()) {
    std::fprintf(stderr, "cannot enter a private mount namespace (run as root)\n");
    return 1;
  }
  int files = std::atoi(argv[1]);
  for (int i = 2; i < argc; ++i) {
    if (!run(files, std::atoi(argv[i]))) return 1;
  }
  return 0;
}
