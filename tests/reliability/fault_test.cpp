// A full file system under the programs: the old scan list, policy file or committed rows stay,
// the failure is reported (by halvo-init with --debug), and the program exits 0 as it always
// does. The library level of the policy file and the scan list writer is tested with their own
// modules.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "tests/support/full_disk.hpp"
#include "tests/support/init_system.hpp"
#include "tests/support/require_system.hpp"
#include "tests/support/sandbox.hpp"

namespace testsupport {
namespace {

// A scan of /tmp/in into /out that cannot write its list: quiet without --debug, one line with
// it, status 0 both times, the old list kept and /out holding `entries` (as `ls -A` lists them).
void expect_old_list_kept(const InitSystem& sys, const std::string& entries) {
  RunResult quiet = sys.init({"--scan", "/tmp/in", "-o", "/out"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
  RunResult loud = sys.init({"--debug", "--scan", "/tmp/in", "-o", "/out"});
  EXPECT_EQ(loud.status, 0);
  EXPECT_EQ(loud.err,
            "[halvo_whlist_printf] failed to open /out/list_in: No space left on device\n");
  EXPECT_EQ(sys.read("/out/list_in"), "old\n");
  EXPECT_EQ(sys.run({"/bin/sh", "-c", "ls -A /out"}).out, entries);
}

TEST(FullDisk, ScanListKeepsTheOldListAndHalvoInitExitsZero) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  SmallTmpfs out(sys.host("/out"), "64k");
  if (!out.mounted()) GTEST_SKIP() << std::strerror(errno);
  std::string input;
  for (int i = 0; i < 200; ++i) {
    std::string path = "/opt/" + std::string(100, 'p') + std::to_string(i);
    sys.put_script(path);
    input += path + "\n";
  }
  sys.write("/tmp/in", input);
  sys.write("/out/list_in", "old\n");
  fill_file_system(sys.host("/out"));
  expect_old_list_kept(sys, "filler\nlist_in\n");
}

// A list too long to be held in memory: the file system fills while its finished blocks are set
// aside, before the first of them or after one. The old list stays, and the space is given back.
TEST(FullDisk, ScanListSetAsideKeepsTheOldList) {
  struct Case {
    const char* name;
    const char* size;
    bool fill_first;
  };
  for (const Case& c :
       {Case{"full from the start", "256k", true}, Case{"full after a block", "1600k", false}}) {
    SCOPED_TRACE(c.name);
    InitSystem sys;
    REQUIRE_SYSTEM(sys);
    // About 5 MiB of lines.
    std::string input;
    for (const std::string& path : sys.put_linked_programs(2600, 1900)) input += path + "\n";
    sys.write("/tmp/in", input);
    SmallTmpfs out(sys.host("/out"), c.size);
    if (!out.mounted()) GTEST_SKIP() << std::strerror(errno);
    sys.write("/out/list_in", "old\n");
    if (c.fill_first) fill_file_system(sys.host("/out"));
    struct statvfs before, after;
    ASSERT_EQ(::statvfs(sys.host("/out").c_str(), &before), 0);

    expect_old_list_kept(sys, c.fill_first ? "filler\nlist_in\n" : "list_in\n");
    ASSERT_EQ(::statvfs(sys.host("/out").c_str(), &after), 0);
    EXPECT_EQ(after.f_bfree, before.f_bfree);
  }
}

TEST(FullDisk, DatabaseLoadKeepsTheCommittedRows) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  // The database alone on a file system too small for the load.
  const std::string db_dir = "/etc/halvo/db";
  std::string schema_db = *sys.read(kDbPath);
  SmallTmpfs db_fs(sys.host(db_dir), "96k");
  if (!db_fs.mounted()) GTEST_SKIP() << std::strerror(errno);
  sys.write(kDbPath, schema_db);
  sys.query("insert into exectl_whlist values('/committed/a','h1','program','original')");
  sys.query("insert into kmodpro_whlist values('/committed/m.ko','h2','kmodule','original')");
  const std::vector<std::string> committed = {"/committed/a|h1", "/committed/m.ko|h2"};
  auto rows = [&] {
    return sys.query(
        "select path, hash from exectl_whlist union all select path, hash from kmodpro_whlist "
        "order by 1");
  };
  ASSERT_EQ(rows(), committed);

  std::string list;
  for (int i = 0; i < 400; ++i) {
    std::string path = "/opt/" + std::string(150, 'q') + std::to_string(i);
    sys.put_program(path);
    list += std::string(64, 'd') + " " + path + " program\n";
  }
  sys.write("/tmp/list", list);
  fill_file_system(sys.host(db_dir));

  RunResult r = sys.init({"--debug", "--init-whlist", "/tmp/list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("database or disk is full"), std::string::npos) << r.err;
  EXPECT_EQ(sys.query("pragma integrity_check"), std::vector<std::string>{"ok"});
  // The committed rows stay; of the load, whole rows or nothing.
  std::vector<std::string> after = rows();
  for (const std::string& row : committed) {
    EXPECT_NE(std::find(after.begin(), after.end(), row), after.end()) << row;
  }
  // Appended rather than "|" + std::string(...), which GCC 12 at -O3 takes for a copy between
  // overlapping buffers (a false -Wrestrict).
  std::string loaded_tail = "|";
  loaded_tail.append(64, 'd');
  for (const std::string& row : after) {
    if (row.rfind("/committed/", 0) == 0) continue;
    EXPECT_EQ(row.substr(row.size() - loaded_tail.size()), loaded_tail) << row;
  }
  RecordProperty("rows_loaded", static_cast<int>(after.size() - committed.size()));
}

TEST(FullDisk, PolicySaveKeepsTheOldFileAndHalvoDinitReportsEachDevice) {
  Sandbox box;
  REQUIRE_SYSTEM(box);
  box.write("/sys/kernel/security/halvo/device_info",
            "1#1f#ab#Disk#Maker#SN01#1-1#0#\n3#2a#cd#Cam#(null)#SN02#1-2#0#\n");
  box.mkdir("/etc/halvo/devctl");
  const std::string dir = box.host("/etc/halvo/devctl");
  SmallTmpfs policy_fs(dir, "16k");
  if (!policy_fs.mounted()) GTEST_SKIP() << std::strerror(errno);
  const std::string old = "<?xml version=\"1.0\"?>\n<devctl_root/>\n";
  box.write("/etc/halvo/devctl/devctl.xml", old);
  fill_file_system(dir);

  RunResult r = box.run({program("halvo-dinit"), "--init-devctl"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(box.read("/etc/halvo/devctl/devctl.xml"), old);
  for (const char* line :
       {"devctl_xml_add_perm: save /etc/halvo/devctl/devctl.xml failed: No space left on device\n",
        "add device to xml failed, pid = 31, vid = 171, serial = SN01\n",
        "add device to xml failed, pid = 42, vid = 205, serial = SN02\n"}) {
    EXPECT_NE(r.err.find(line), std::string::npos) << line << r.err;
  }
  EXPECT_EQ(box.run({"/bin/sh", "-c", "ls -A /etc/halvo/devctl"}).out, "devctl.xml\nfiller\n");
}

}  // namespace
}  // namespace testsupport
