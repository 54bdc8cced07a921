// halvo-wlinit with 1, 2, ... scan workers over the same scan inputs, and the floor of what any
// service must do with them: each run in a fresh sandbox (the service reads and writes fixed
// paths), with the module enabled, the whitelist marked for a rebuild and 8 scan inputs of 4 KiB
// labelled files in /etc/halvo/tmp.
//
// Usage: halvo-bench-wlinit FILES RUN...   (RUN: a worker count, "empty" or "floor")
// Prints one line per run: "workers seconds peak_kib cpu_seconds rows" for the service; "empty"
// is the service with 2 workers and no scan input (what a run costs besides its files); for
// "floor" the same for the two-thread scan floor ("scan-floor", over the 8 inputs) and for the
// one-thread load floor ("load-floor", over a scan list of the same files), each measured in the
// sandbox on the same files.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/sandbox.hpp"
#include "tests/support/wlinit_fixture.hpp"

namespace {

constexpr int kInputs = 8;

// The scan inputs' paths, one list per input: FILES scripts of 4 KiB, each with content of its own
// and the label a package's file has, written into `box`.
std::vector<std::string> make_files(const wltest::ServiceBox& box, int files) {
  const std::string filler(4096 - 64, 'x');
  std::vector<std::string> lists(kInputs);
  for (int i = 0; i < files; ++i) {
    std::string path = "/opt/bench/d" + std::to_string(i / 1000) + "/f" + std::to_string(i);
    std::string head = "#!/bin/sh\n# " + std::to_string(i) + "\n";
    box.write(path, head + filler.substr(0, 4096 - head.size()), 0755);
    box.set_label(path, "none:none:original");
    lists[static_cast<size_t>(i % kInputs)] += path + "\n";
  }
  return lists;
}

// Runs `argv` in `box` under /usr/bin/time and prints "name seconds peak_kib cpu_seconds rows";
// false (with a message) when it failed.
bool timed(const wltest::ServiceBox& box, std::string_view name, std::vector<std::string> argv,
           const std::string& rows_sql) {
  argv.insert(argv.begin(), {"/usr/bin/time", "-f", "%e %M %U %S", "-o", "/tmp/time"});
  testsupport::RunResult r = box.run(argv, {}, 3600);
  auto times = box.read("/tmp/time");
  auto rows = wltest::db_rows(box, rows_sql);
  if (r.status != 0 || !times || rows.empty()) {
    std::fprintf(stderr, "%s failed (%d): %s\n", argv[6].c_str(), r.status, r.err.c_str());
    return false;
  }
  double seconds = 0, user = 0, sys = 0;
  long peak = 0;
  std::sscanf(times->c_str(), "%lf %ld %lf %lf", &seconds, &peak, &user, &sys);
  std::printf("%.*s %.3f %ld %.3f %s\n", static_cast<int>(name.size()), name.data(), seconds, peak,
              user + sys, rows[0].c_str());
  std::fflush(stdout);
  return true;
}

void write_inputs(const wltest::ServiceBox& box, const std::vector<std::string>& lists) {
  for (int input = 0; input < kInputs; ++input) {
    box.write("/etc/halvo/tmp/scan_000" + std::to_string(input + 1),
              lists[static_cast<size_t>(input)]);
  }
}

// One run of the service with `workers` workers (-1: 2 workers and no scan input), or (0) of the
// floors; false when the sandbox could not be had or a program did not end normally.
bool run(int files, int workers) {
  wltest::ServiceBox box;
  if (!box.unavailable().empty()) {
    std::fprintf(stderr, "no sandbox: %s\n", box.unavailable().c_str());
    return false;
  }
  std::vector<std::string> lists = make_files(box, files);
  const std::string count = "select count(*) from exectl_whlist";
  // The first run warms what a fresh system has cold (the files' pages, the allocator); the
  // second is measured. Each starts from a new database and the same inputs.
  if (workers != 0) {
    bool measured = true;
    for (int pass = 0; pass < 2 && measured; ++pass) {
      std::remove(box.host(wltest::kDb).c_str());
      wltest::make_db(box, 0);
      box.write("/etc/halvo/ncpu", std::to_string(workers > 0 ? workers : 2) + "\n");
      if (workers > 0) write_inputs(box, lists);
      const std::string name = pass == 0     ? "warm-up"
                               : workers > 0 ? std::to_string(workers)
                                             : "empty";
      if (pass == 0) {
        measured = box.run({testsupport::program("halvo-wlinit")}, {}, 3600).status == 0;
      } else {
        measured = timed(box, name, {testsupport::program("halvo-wlinit")}, count);
      }
    }
    return measured;
  }
  write_inputs(box, lists);
  std::vector<std::string> inputs;
  for (int input = 0; input < kInputs; ++input) {
    inputs.push_back("/etc/halvo/tmp/scan_000" + std::to_string(input + 1));
  }
  // The scan list the load floor reads: what the service's workers write for the same files.
  std::string all;
  for (const std::string& list : lists) all += list;
  box.write("/tmp/all", all);
  box.mkdir("/tmp/lists");
  if (box.run({testsupport::program("halvo-init"), "--scan", "/tmp/all", "-o", "/tmp/lists"})
          .status != 0) {
    std::fprintf(stderr, "halvo-init --scan failed\n");
    return false;
  }
  std::vector<std::string> scan = {testsupport::program("halvo-bench-scan-floor"), "2"};
  scan.insert(scan.end(), inputs.begin(), inputs.end());
  const std::vector<std::string> load = {testsupport::program("halvo-bench-load-floor"),
                                         wltest::kDb, "/tmp/lists/list_all", ""};
  for (int pass = 0; pass < 2; ++pass) {
    std::remove(box.host(wltest::kDb).c_str());
    wltest::make_db(box, 0);
    if (pass == 0) {
      if (box.run(scan, {}, 3600).status != 0 || box.run(load, {}, 3600).status != 0) {
        std::fprintf(stderr, "a floor failed\n");
        return false;
      }
    } else if (!timed(box, "scan-floor", scan, count) || !timed(box, "load-floor", load, count)) {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FILES RUN...   (RUN: a worker count, or floor)\n", argv[0]);
    return 2;
  }
  if (!testsupport::enter_private_mount_namespace()) {
    std::fprintf(stderr, "cannot enter a private mount namespace (run as root)\n");
    return 1;
  }
  int files = std::atoi(argv[1]);
  for (int i = 2; i < argc; ++i) {
    std::string_view what = argv[i];
    if (!run(files, what == "floor" ? 0 : what == "empty" ? -1 : std::atoi(argv[i]))) return 1;
  }
  return 0;
}
