// A scan list digested on several threads is the one a single thread writes, byte for byte:
// over a tree of every file type, links, directories, missing paths and files large and small,
// with more entries than the threads keep in flight at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/init_system.hpp"
#include "tests/support/require_system.hpp"
#include "util/fd.hpp"
#include "util/vouched.hpp"
#include "whitelist/scan_list.hpp"

namespace testsupport {
namespace {

// Files of every kind under /opt/t; the scan input names them, the odd ones and some twice.
// `listed` counts the input lines that belong in the scan list.
std::string make_tree(const InitSystem& sys, size_t& listed) {
  std::string input;
  listed = 0;
  for (int i = 0; i < 2600; ++i) {
    std::string path = "/opt/t/d" + std::to_string(i % 37) + "/f" + std::to_string(i);
    switch (i % 9) {
      case 0:
        sys.put_program(path, std::string(static_cast<size_t>(i % 5000), 'p'));
        break;
      case 1:
        sys.put_library(path + ".so");
        path += ".so";
        break;
      case 2:
        sys.put_kmodule(path + ".ko");
        path += ".ko";
        break;
      case 3:
        sys.put_other(path);
        break;
      case 4:
        sys.symlink("/opt/t/d0/f0", path);
        break;
      case 5:
        path = "/opt/t/d" + std::to_string(i % 37);  // a directory
        break;
      case 6:
        path += ".missing";
        break;
      default:
        sys.write(path, "#!/bin/sh\n" + std::to_string(i) + "\n", 0755);
    }
    bool listable = i % 9 <= 2 || i % 9 >= 7;
    input += path + "\n";
    listed += listable;
    if (i % 250 == 0) {
      input += "\n" + path + "\n";
      listed += listable;
    }
  }
  // Large files between small ones: their digests finish long after the neighbours'.
  for (int i = 0; i < 3; ++i) {
    std::string path = "/opt/t/large" + std::to_string(i);
    sys.write(path, "#!/bin/sh\n" + std::string((8u << 20) + 4097u * i, 'x'), 0755);
    size_t at = input.find('\n', input.size() / (i + 2)) + 1;
    input.insert(at, path + "\n");
    ++listed;
  }
  return input;
}

TEST(ScanThreads, ListIsTheSameBytesAsASingleThreadsOne) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  size_t listed = 0;
  sys.write("/tmp/scan_in", make_tree(sys, listed));
  sys.mkdir("/out");

  auto scan = [&sys](unsigned threads, const std::string& output) {
    return sys.run_fn([threads, output] {
      whitelist::halvo_whlist_printf(whitelist::LoadOptions::for_halvo_init(""), "/tmp/scan_in",
                                     output, threads);
      return 0;
    });
  };
  RunResult single = scan(1, "/out/one");
  ASSERT_EQ(single.status, 0);
  std::optional<std::string> expected = sys.read("/out/one");
  ASSERT_TRUE(expected);
  // Every program, library, kmodule and script line is there, and nothing else.
  EXPECT_EQ(static_cast<size_t>(std::count(expected->begin(), expected->end(), '\n')), listed);
  EXPECT_NE(expected->find(" /opt/t/large2 script\n"), std::string::npos);
  // The first input line is the last line of the list.
  EXPECT_EQ(expected->substr(expected->rfind('\n', expected->size() - 2) + 1).substr(65),
            "/opt/t/d0/f0 program\n");

  for (unsigned threads : {2u, 3u, 8u}) {
    std::string output = "/out/n" + std::to_string(threads);
    RunResult many = scan(threads, output);
    EXPECT_EQ(many.status, 0);
    EXPECT_EQ(many.err, single.err);
    EXPECT_EQ(sys.read(output), expected) << threads << " threads";
  }

  // The program digests on every processor and writes the same list.
  RunResult program = sys.init({"--scan", "/tmp/scan_in", "-o", "/out"});
  EXPECT_EQ(program.status, 0);
  EXPECT_EQ(sys.read("/out/list_scan_in"), expected);
}

// A line may carry, after a NUL byte, what the dpkg hook vouched for of its file: the file is
// listed only while it is that one, and named when it is not. Anything else after a NUL is no
// record: the line is taken as it always was, its path ending at the NUL.
TEST(ScanList, ALineWithARecordIsListedOnlyWhileItsFileIsTheOneVouchedFor) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  for (const char* f : {"/opt/v/same", "/opt/v/grown", "/opt/v/plain", "/opt/v/noise"}) {
    sys.put_script(f);
  }
  auto record = [&sys](const char* path) {
    struct stat st {};
    EXPECT_EQ(::lstat(sys.host(path).c_str(), &st), 0) << path;
    return util::vouched_of(st);
  };
  util::Vouched grown = record("/opt/v/grown");
  grown.size -= 1;
  const std::string input = util::vouched_line("/opt/v/same", record("/opt/v/same")) + "\n" +
                            util::vouched_line("/opt/v/grown", grown) + "\n/opt/v/plain\n" +
                            std::string("/opt/v/noise\0not a record\n", 26);
  sys.write("/tmp/scan_in", input);
  sys.mkdir("/out");
  RunResult r = sys.init({"--scan", "/tmp/scan_in", "-o", "/out"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "left out /opt/v/grown: not the file the dpkg hook vouched for\n");
  std::string list = sys.read("/out/list_scan_in").value_or("");
  std::vector<std::string> paths;
  for (size_t at = 0; at < list.size(); at = list.find('\n', at) + 1) {
    std::string line = list.substr(at, list.find('\n', at) - at);
    paths.push_back(line.substr(65, line.rfind(' ') - 65));
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"/opt/v/noise", "/opt/v/plain", "/opt/v/same"}));
}

// The whole record is checked, and where the file is: a file rewritten in place to the same size
// within the same second, a file that a user other than root can now write, and a file in a
// directory that such a user can now write are not the files vouched for.
TEST(ScanList, AFileChangedSinceItWasVouchedForIsLeftOut) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  const std::vector<std::string> files = {"/opt/v/rewritten", "/opt/v/shared", "/opt/w/in"};
  for (const std::string& f : files) sys.put_script(f);
  const std::string rewritten = sys.host("/opt/v/rewritten");
  auto set_time = [&rewritten](long nsec) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, nsec}};
    return ::utimensat(AT_FDCWD, rewritten.c_str(), times, 0) == 0;
  };
  ASSERT_TRUE(set_time(100));
  std::string input;
  for (const std::string& f : files) {
    struct stat st {};
    ASSERT_EQ(::lstat(sys.host(f).c_str(), &st), 0) << f;
    input += util::vouched_line(f, util::vouched_of(st)) + "\n";
  }
  util::Fd fd(::open(rewritten.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  ASSERT_EQ(::pwrite(fd.get(), "1", 1, 15), 1);
  ASSERT_TRUE(set_time(200));
  ASSERT_EQ(::chmod(sys.host("/opt/v/shared").c_str(), 0757), 0);
  ASSERT_EQ(::chmod(sys.host("/opt/w").c_str(), 0757), 0);
  sys.write("/tmp/scan_in", input);
  sys.mkdir("/out");
  RunResult r = sys.init({"--scan", "/tmp/scan_in", "-o", "/out"});
  EXPECT_EQ(r.status, 0);
  for (const std::string& f : files) {
    EXPECT_NE(r.err.find("left out " + f + ": not the file the dpkg hook vouched for\n"),
              std::string::npos)
        << r.err;
  }
  EXPECT_EQ(sys.read("/out/list_scan_in").value_or(""), "");
}

}  // namespace
}  // namespace testsupport
