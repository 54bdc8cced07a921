// The dpkg hook with the real dpkg: a small package installed, upgraded and removed in a
// sandbox with a dpkg database of its own, the hook run by dpkg after each step and the whitelist
// service after it. The rows must hold exactly the installed version's files and digests.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "tests/support/elf.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/wlinit/wlinit_fixture.hpp"

namespace {

using testsupport::RunResult;
using testsupport::TempDir;

// A version of the package: its files (path -> bytes).
using Files = std::map<std::string, std::string>;

std::string program_bytes(const std::string& tag) {
  return testsupport::read_file("/usr/bin/true").value_or("") + tag;
}

// Builds hh_<version>.deb from `files` with dpkg-deb; its path on the host.
std::string build_package(const TempDir& dir, const std::string& version, const Files& files) {
  std::string root = dir / ("hh-" + version);
  testsupport::write_file(root + "/DEBIAN/control",
                          "Package: hh\nVersion: " + version +
                              "\nArchitecture: all\nMaintainer: halvo-utils tests "
                              "<tests@localhost>\nDescription: files for the dpkg hook\n");
  for (const auto& [path, bytes] : files) testsupport::write_file(root + path, bytes, 0755);
  // A FIFO in the package: dpkg installs it; it is neither read nor listed.
  if (::mkfifo((root + "/opt/hh/fifo").c_str(), 0644) != 0) return {};
  std::string deb = dir / ("hh_" + version + ".deb");
  if (testsupport::sh("dpkg-deb --root-owner-group --build " + root + " " + deb + " >/dev/null") !=
      0) {
    return {};
  }
  return deb;
}

class DpkgHook : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!box.not_ready().empty()) GTEST_SKIP() << box.not_ready();
    if (::access("/usr/bin/dpkg", X_OK) != 0 || ::access("/usr/bin/dpkg-deb", X_OK) != 0) {
      GTEST_SKIP() << "dpkg is not installed";
    }
    wltest::make_db(box, 1);
    for (const char* d : {"/var/lib/dpkg/info", "/var/lib/dpkg/updates", "/var/lib/dpkg/triggers",
                          "/var/log", "/etc/dpkg/dpkg.cfg.d"}) {
      box.mkdir(d);
    }
    box.write("/var/lib/dpkg/status", "");
    box.write("/var/lib/dpkg/available", "");
    box.write("/etc/dpkg/dpkg.cfg.d/halvo-utils",
              "post-invoke=" + testsupport::program("halvo-dpkg-hook") + "\n");
    // The package that brings the hook is installed: from here on it follows the changes.
    RunResult first = box.run({testsupport::program("halvo-dpkg-hook")});
    ASSERT_EQ(first.status, 0) << first.err;
  }

  RunResult dpkg(const std::string& args) const {
    return box.run({"/bin/sh", "-c", "dpkg " + args + " 2>&1"});
  }

  // Installs `files` as version `version` with dpkg, then runs the service.
  void install(const std::string& version, const Files& files) {
    std::string deb = build_package(tmp, version, files);
    ASSERT_FALSE(deb.empty());
    box.write("/pkgs/hh.deb", *testsupport::read_file(deb));
    RunResult r = dpkg("-i /pkgs/hh.deb");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("halvo-dpkg-hook: 1 packages installed or upgraded"), std::string::npos)
        << r.out;
    // The hook hands the files to the service and asks for a run that clears nothing.
    EXPECT_EQ(wltest::relabel(box), std::vector<std::string>{"7"});
    EXPECT_NE(halvoctl("status").out.find("updates wait for the service"), std::string::npos);
    RunResult service = box.run_wlinit();
    ASSERT_EQ(service.status, 0) << service.err;
    EXPECT_EQ(wltest::relabel(box), std::vector<std::string>{"1"});
    EXPECT_NE(halvoctl("status").out.find("; nothing waits"), std::string::npos);
    expect_verified();
  }

  RunResult halvoctl(const std::string& args) const {
    return box.run({"/bin/sh", "-c", testsupport::program("halvoctl") + " " + args});
  }
  // Every row matches its file on the disk.
  void expect_verified() const {
    RunResult verify = halvoctl("verify");
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  }

  // The rows, and what they must be for `files`: each listed file with its type and digest.
  std::vector<std::string> rows() const {
    return wltest::db_rows(box, "select path,type,hash from exectl_whlist order by path");
  }
  std::vector<std::string> expected(const Files& files) const {
    std::vector<std::string> out;
    for (const auto& [path, bytes] : files) {
      std::string type = bytes.starts_with("#!") ? "script"
                         : path.ends_with(".so") ? "library"
                                                 : "program";
      out.push_back(path + "|" + type + "|" + wltest::digest_of(box, path));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  wltest::ServiceBox box;
  TempDir tmp;
};

TEST_F(DpkgHook, RowsFollowInstallUpgradeAndRemoval) {
  const Files v1 = {
      {"/opt/hh/bin/prog", program_bytes("v1")},
      {"/opt/hh/lib/libhh.so", testsupport::elf_file(ET_DYN) + "v1"},
      {"/opt/hh/bin/run", "#!/bin/sh\necho v1\n"},
      {"/opt/hh/share/with blank", "#!/bin/sh\necho blank\n"},
      {"/opt/hh/share/not \xff utf-8", "#!/bin/sh\necho bytes\n"},
  };
  install("1", v1);
  EXPECT_EQ(rows(), expected(v1));
  // Labelled as new original files.
  EXPECT_EQ(box.label("/opt/hh/bin/prog"), "none:none:original");

  // The upgrade changes two files, drops one and brings a new one.
  const Files v2 = {
      {"/opt/hh/bin/prog", program_bytes("v2")},
      {"/opt/hh/lib/libhh.so", testsupport::elf_file(ET_DYN) + "v2"},
      {"/opt/hh/bin/run2", "#!/bin/sh\necho v2\n"},
      {"/opt/hh/share/with blank", "#!/bin/sh\necho blank\n"},
  };
  install("2", v2);
  EXPECT_EQ(rows(), expected(v2));

  RunResult removal = dpkg("-r hh");
  ASSERT_EQ(removal.status, 0) << removal.out;
  EXPECT_NE(removal.out.find("0 packages installed or upgraded, 1 removed"), std::string::npos)
      << removal.out;
  EXPECT_EQ(rows(), std::vector<std::string>{});
  EXPECT_EQ(wltest::relabel(box), std::vector<std::string>{"1"});
  expect_verified();
}

TEST_F(DpkgHook, AFailureNeverFailsDpkgAndTheNextRunRepairs) {
  const Files v1 = {{"/opt/hh/bin/run", "#!/bin/sh\necho v1\n"}};
  // The database refuses every change: dpkg still succeeds, and the hook keeps its old state.
  ASSERT_TRUE(
      wltest::db_exec(box,
                      "create trigger no_status before update on relabel_status begin select "
                      "raise(abort, 'refused'); end;"));
  std::string deb = build_package(tmp, "1", v1);
  box.write("/pkgs/hh.deb", *testsupport::read_file(deb));
  RunResult r = dpkg("-i /pkgs/hh.deb");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("the next package operation tries again"), std::string::npos) << r.out;
  EXPECT_EQ(wltest::relabel(box), std::vector<std::string>{"1"});

  ASSERT_TRUE(wltest::db_exec(box, "drop trigger no_status;"));
  RunResult again = dpkg("--configure -a");
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(wltest::relabel(box), std::vector<std::string>{"7"});
  ASSERT_EQ(box.run_wlinit().status, 0);
  EXPECT_EQ(rows(), expected(v1));
}

// dpkg runs while a run of the service is between collecting its inputs and ending (held in its
// first load by a database lock): the package's input comes in late, is kept from the run's
// clean-up, and another pass of the same start loads it.
TEST_F(DpkgHook, APackageInstalledDuringAServiceRunIsLoadedByThatStart) {
  const Files v1 = {{"/opt/hh/bin/prog", program_bytes("v1")},
                    {"/opt/hh/bin/run", "#!/bin/sh\necho v1\n"}};
  std::string deb = build_package(tmp, "1", v1);
  ASSERT_FALSE(deb.empty());
  box.write("/pkgs/hh.deb", *testsupport::read_file(deb));
  Files all = v1;
  all["/opt/app/early"] = "#!/bin/sh\necho early\n";
  box.write("/opt/app/early", all["/opt/app/early"], 0755);
  box.write("/etc/halvo/tmp/scan_0001", "/opt/app/early\n");
  box.write("/.exectl", "");
  ASSERT_TRUE(wltest::db_exec(box, "UPDATE relabel_status SET relabel=7"));

  wltest::DbWriteHold hold(box);
  ASSERT_TRUE(hold.held());
  auto service = box.start_wlinit();
  ASSERT_TRUE(wltest::wait_until([this] { return box.exists("/etc/halvo/tmp/list_scan_0001"); }));
  auto install = std::async(std::launch::async, [this] { return dpkg("-i /pkgs/hh.deb"); });
  // The hook has written its input; it then waits for the database too.
  bool written = wltest::wait_until([this] { return box.exists("/etc/halvo/tmp/scan_0002"); });
  hold.release();
  RunResult r = install.get();
  RunResult s = service.get();
  EXPECT_TRUE(written);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("halvo-dpkg-hook: 1 packages installed or upgraded"), std::string::npos)
      << r.out;
  EXPECT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(rows(), expected(all));
  EXPECT_EQ(wltest::relabel(box), std::vector<std::string>{"1"});
  EXPECT_TRUE(wltest::entries_below(box, wltest::kTmp).empty());
  EXPECT_FALSE(box.exists("/.exectl"));
  expect_verified();
}

// dpkg runs while a run of the service ends (held in setting the status by a database lock, the
// temp directory locked): the hook waits for the run to end, so its input is not cleaned up with
// the run's inputs, and the status it leaves pending has the next start load the package.
TEST_F(DpkgHook, APackageInstalledWhileAServiceRunEndsWaitsForTheNextStart) {
  const Files v1 = {{"/opt/hh/bin/run", "#!/bin/sh\necho v1\n"}};
  std::string deb = build_package(tmp, "1", v1);
  ASSERT_FALSE(deb.empty());
  box.write("/pkgs/hh.deb", *testsupport::read_file(deb));
  box.write("/.exectl", "");
  ASSERT_TRUE(wltest::db_exec(box, "UPDATE relabel_status SET relabel=7"));

  wltest::DbWriteHold hold(box);
  ASSERT_TRUE(hold.held());
  auto service = box.start_wlinit();
  // Nothing to scan or load: the run's first write is the status, with the temp directory locked.
  bool ending = wltest::wait_until([this] { return wltest::tmp_locks(box).held == 1; });
  std::future<RunResult> install;
  bool hook_waited = false;
  if (ending) {
    install = std::async(std::launch::async, [this] { return dpkg("-i /pkgs/hh.deb"); });
    // Well within the run's wait for the database.
    hook_waited = wltest::wait_until([this] { return wltest::tmp_locks(box).waiting == 1; }, 8);
  }
  hold.release();
  RunResult s = service.get();
  ASSERT_TRUE(ending) << "the run never locked the temp directory";
  RunResult r = install.get();
  EXPECT_TRUE(hook_waited);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("halvo-dpkg-hook: 1 packages installed or upgraded"), std::string::npos)
      << r.out;
  EXPECT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(wltest::entries_below(box, wltest::kTmp), std::vector<std::string>{"scan_0001"});
  EXPECT_EQ(wltest::relabel(box), std::vector<std::string>{"7"});
  EXPECT_EQ(rows(), std::vector<std::string>{});

  RunResult next = box.run_wlinit();
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(rows(), expected(v1));
  EXPECT_EQ(wltest::relabel(box), std::vector<std::string>{"1"});
  EXPECT_TRUE(wltest::entries_below(box, wltest::kTmp).empty());
  expect_verified();
}

}  // namespace
