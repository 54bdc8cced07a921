// A local user who owns part of a tree races the programs: directories swapped for links to
// system directories, files swapped for FIFOs or links to devices while they are scanned; and a
// target system under --rootmnt whose links point at the running system's files. Nothing outside
// the tree or the target may be labelled, read or listed, and nothing may hang.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "label/label.hpp"
#include "tests/support/exchanger.hpp"
#include "tests/support/init_system.hpp"
#include "tests/support/require_system.hpp"
#include "tests/support/sandbox.hpp"
#include "whitelist/scan_list.hpp"

namespace testsupport {
namespace {

constexpr const char* kSystemLabel = "secadm:readonly:original";
constexpr int kFiles = 40;

// A user's tree /home/u whose subdirectory d holds the same names as the system directory
// /opt/sys, and a link to /opt/sys beside d, ready to be exchanged with it.
void make_user_tree(const InitSystem& sys) {
  for (int i = 0; i < kFiles; ++i) {
    std::string name = "/f" + std::to_string(i);
    sys.put_script("/home/u/d" + name);
    sys.put_script("/opt/sys" + name);
    sys.set_label("/opt/sys" + name, kSystemLabel);
  }
  sys.symlink("/opt/sys", "/home/u/link");
}

std::vector<std::string> changed_system_labels(const InitSystem& sys) {
  std::vector<std::string> changed;
  for (int i = 0; i < kFiles; ++i) {
    std::string path = "/opt/sys/f" + std::to_string(i);
    if (sys.label(path) != kSystemLabel) changed.push_back(path + ": " + *sys.label(path));
  }
  return changed;
}

struct TreeMode {
  const char* name;
  std::function<RunResult(const InitSystem&)> run;
};

TEST(TreeRace, ASwappedDirectoryNeverLeadsALabelOutsideTheTree) {
  const std::vector<TreeMode> modes = {
      {"--set-xattr",
       [](const InitSystem& s) {
         return s.init({"--set-xattr", "/home/u"});
       }},
      {"--set-special",
       [](const InitSystem& s) {
         s.list("trust_list", {"/home/u"});
         s.list("readonly_list", {"/home/u"});
         return s.init({"--set-special"});
       }},
      {"clear",
       [](const InitSystem& s) {
         return s.run_fn([] { return label::label_set_exectl_path("/home/u", "unknown") < -1; });
       }},
  };
  for (const TreeMode& mode : modes) {
    InitSystem sys;
    REQUIRE_SYSTEM(sys);
    make_user_tree(sys);
    long swaps = 0;
    {
      Exchanger user(sys.host("/home/u/d"), sys.host("/home/u/link"));
      for (int run = 0; run < 30; ++run) {
        RunResult r = mode.run(sys);
        ASSERT_EQ(r.status, 0) << mode.name << ": " << r.err;
      }
      swaps = user.swaps();
    }
    EXPECT_GT(swaps, 0) << mode.name;
    EXPECT_EQ(changed_system_labels(sys), std::vector<std::string>{}) << mode.name;
  }
}

TEST(TreeRace, WithoutARaceTheUsersTreeIsLabelled) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  make_user_tree(sys);
  ASSERT_EQ(sys.init({"--set-xattr", "/home/u"}).status, 0);
  EXPECT_EQ(sys.label("/home/u/d/f7"), "none:none:original");
  // The link is labelled itself; the directory it names is not walked through it.
  EXPECT_EQ(sys.label("/home/u/link"), "none:none:original");
  EXPECT_EQ(changed_system_labels(sys), std::vector<std::string>{});
}

// What a listed script is swapped with while it is scanned.
struct Swap {
  const char* name;
  std::function<void(const InitSystem&)> make;  // creates /home/u/other
};

TEST(ScanRace, ASwappedInFifoOrDeviceNeitherBlocksNorIsListed) {
  const std::vector<Swap> swaps = {
      {"fifo", [](const InitSystem& s) { ::mkfifo(s.host("/home/u/other").c_str(), 0644); }},
      {"link to /dev/zero", [](const InitSystem& s) { s.symlink("/dev/zero", "/home/u/other"); }},
  };
  // halvo-init --scan, and the service's scan of one input through the same writer.
  const std::vector<TreeMode> scans = {
      {"halvo-init",
       [](const InitSystem& s) {
         return s.init({"--scan", "/tmp/in", "-o", "/out"});
       }},
      {"service",
       [](const InitSystem& s) {
         return s.run_fn([] {
           whitelist::halvo_whlist_printf(whitelist::LoadOptions::for_service(), "/tmp/in",
                                          "/out/list_in");
           return 0;
         });
       }},
  };
  for (const Swap& swap : swaps) {
    for (const TreeMode& scan : scans) {
      InitSystem sys;
      REQUIRE_SYSTEM(sys);
      sys.put_script("/home/u/s");
      swap.make(sys);
      std::string input;
      for (int i = 0; i < 300; ++i) input += "/home/u/s\n";
      sys.write("/tmp/in", input);
      sys.mkdir("/out");
      std::string line = sm3_hex(*sys.read("/home/u/s"), "/home/u/s") + " /home/u/s script\n";
      for (int run = 0; run < 5; ++run) {
        RunResult r;
        {
          Exchanger user(sys.host("/home/u/s"), sys.host("/home/u/other"));
          r = scan.run(sys);
        }
        ASSERT_EQ(r.status, 0) << swap.name << ", " << scan.name << ": did not finish";
        // Put the script back in its place for the next run.
        struct stat st;
        if (::lstat(sys.host("/home/u/s").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
          ::renameat2(AT_FDCWD, sys.host("/home/u/s").c_str(), AT_FDCWD,
                      sys.host("/home/u/other").c_str(), RENAME_EXCHANGE);
        }
        auto list = sys.read("/out/list_in").value_or("");
        // Every line is the script's own; nothing else is listed.
        for (size_t pos = 0; pos < list.size(); pos += line.size()) {
          ASSERT_EQ(list.substr(pos, line.size()), line) << swap.name << ", " << scan.name;
        }
      }
    }
  }
}

// A target system under /mnt whose links name the running system's files.
class Target : public InitSystem {
 public:
  Target() {
    if (!unavailable().empty()) return;
    put_script("/hostdir/hostfile");
    set_label("/hostdir/hostfile", kSystemLabel);
    put_program("/mnt/hostdir/hostfile", "the target's own");
    set_label("/mnt/hostdir/hostfile", "none:none:unknown");
    make_db(std::string("/mnt") + kDbPath);
    symlink("/hostdir", "/mnt/opt/dirlink");        // absolute, in the middle of a path
    symlink("/hostdir/hostfile", "/mnt/opt/abs");   // absolute, the last component
    symlink("../../../../hostdir", "/mnt/opt/up");  // climbs above the root
  }
  bool host_untouched() const { return label("/hostdir/hostfile") == kSystemLabel; }
};

const std::vector<std::string> kTargetLines = {"/opt/dirlink/hostfile", "/opt/up/hostfile",
                                               "/opt/abs", "/opt/dirlink"};

TEST(RootMount, SpecialListsLabelOnlyTheTargetsFiles) {
  Target sys;
  REQUIRE_SYSTEM(sys);
  sys.list("parent_list", kTargetLines, "/mnt");
  ASSERT_EQ(sys.init({"--rootmnt", "/mnt", "--set-special"}).status, 0);
  EXPECT_TRUE(sys.host_untouched()) << *sys.label("/hostdir/hostfile");
  // (The scene library sets every exectl value as "original".)
  EXPECT_EQ(sys.label("/mnt/hostdir/hostfile"), "none:none:original");
  // A link of the list is labelled itself, and then what it names inside the target.
  EXPECT_EQ(sys.label("/mnt/opt/abs"), "none:none:original");
  EXPECT_EQ(sys.label("/mnt/opt/dirlink"), "none:none:original");
}

TEST(RootMount, LoadersScanAndRowsDigestOnlyTheTargetsFiles) {
  Target sys;
  REQUIRE_SYSTEM(sys);
  // halvo-init loads the running system's lists with the target's files.
  sys.list("trust_list", kTargetLines);
  sys.write("/tmp/in", "/mnt/opt/dirlink/hostfile\n/mnt/opt/up/hostfile\n/mnt/opt/abs\n");
  sys.mkdir("/out");
  ASSERT_EQ(sys.init({"--rootmnt", "/mnt", "--scan", "/tmp/in", "-o", "/out"}).status, 0);
  std::string target = *sys.read("/mnt/hostdir/hostfile");
  EXPECT_EQ(sys.read("/out/list_in"),
            sm3_hex(target, "/opt/up/hostfile") + " /mnt/opt/up/hostfile program\n" +
                sm3_hex(target, "/opt/dirlink/hostfile") + " /mnt/opt/dirlink/hostfile program\n");

  ASSERT_EQ(sys.init({"--rootmnt", "/mnt", "--init-whlist", "/out/list_in"}).status, 0);
  // The scan list's rows and the trust list's (its link to a directory walked inside the
  // target, its link to a file not loaded) all carry the target's file.
  EXPECT_EQ(sys.query("select path,hash,exectl from exectl_whlist order by path",
                      std::string("/mnt") + kDbPath),
            (std::vector<std::string>{
                "/opt/dirlink/hostfile|" + sm3_hex(target, "/opt/dirlink/hostfile") + "|unknown",
                "/opt/up/hostfile|" + sm3_hex(target, "/opt/up/hostfile") + "|unknown",
            }));
  EXPECT_EQ(sys.query("select count(*) from exectl_whlist"), std::vector<std::string>{"0"});
  EXPECT_TRUE(sys.host_untouched());
}

TEST(RootMount, RowsLabelOnlyTheTargetsFilesAndTheDatabaseStaysInside) {
  Target sys;
  REQUIRE_SYSTEM(sys);
  for (const std::string& path : kTargetLines) {
    sys.query("insert into exectl_whlist_vok(path,exectl) values('" + path + "','trusted')",
              std::string("/mnt") + kDbPath);
  }
  ASSERT_EQ(sys.init({"--rootmnt", "/mnt", "--from-whlist"}).status, 0);
  EXPECT_TRUE(sys.host_untouched());
  EXPECT_EQ(sys.label("/mnt/hostdir/hostfile"), "none:none:original");

  // The target's database directory is a link to the running system's: resolved inside the
  // target it leads nowhere, and the running system's database is not written.
  Target other;
  REQUIRE_SYSTEM(other);
  ::unlink(other.host(std::string("/mnt") + kDbPath).c_str());
  ::rmdir(other.host("/mnt/etc/halvo/db").c_str());
  other.symlink("/etc/halvo/db", "/mnt/etc/halvo/db");
  other.write("/tmp/list", std::string(64, 'd') + " /mnt/opt/abs program\n");
  auto before = other.query("select relabel from relabel_status");
  ASSERT_EQ(other.init({"--rootmnt", "/mnt", "--init-whlist", "/tmp/list"}).status, 0);
  EXPECT_EQ(other.query("select count(*) from exectl_whlist"), std::vector<std::string>{"0"});
  EXPECT_EQ(other.query("select relabel from relabel_status"), before);
}

}  // namespace
}  // namespace testsupport
