// halvo-init as a user runs it: the built program, as root, in a sandboxed system with the
// special lists, the whitelist database and labelled files at their real paths.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <thread>

#include "tests/support/compressed.hpp"
#include "tests/support/elf.hpp"
#include "tests/support/exchanger.hpp"
#include "tests/support/init_system.hpp"
#include "tests/support/require_system.hpp"
#include "tests/support/syscall_filter.hpp"

namespace testsupport {
namespace {

using Rows = std::vector<std::string>;

constexpr const char* kUsage =
    "Usage: halvo-init --set-xattr PATH\n"
    "\t halvo-init --rootmnt PATH1 --set-special -o PATH2\n"
    "\t halvo-init --scan PATH\n"
    "\t halvo-init --init-whlist PATH\n"
    "\t halvo-init --rootmnt PATH --from-whlist\n"
    "\t halvo-init --set-special\n"
    "\t --rootmnt: the rootmnt path\n"
    "\t --set-xattr: set label for fs\n"
    "\t --scan: scan system and set fs label\n"
    "\t --set-special: set special label from list file\n"
    "\t --init-whlist: initialize the whitelist\n"
    "\t --relabel-special: relabel special label from list file\n"
    "\t --from-whlist: set label from whitelist\n"
    "\t --debug: show debug info\n"
    "\t --help: show this info\n";

// The scan list line of a file of the sandbox, digested under `logical` (default: its path).
std::string scan_line(const InitSystem& sys, const std::string& path, const char* type,
                      std::string logical = {}) {
  if (logical.empty()) logical = path;
  return sm3_hex(*sys.read(path), logical) + " " + path + " " + type + "\n";
}

Rows rows(const InitSystem& sys, std::string_view db = kDbPath) {
  Rows out;
  for (const char* table : {"exectl_whlist", "kmodpro_whlist", "filepro_whlist"}) {
    for (auto& row : sys.query(
             std::string("select '") + table + "',path,type,4 from " + table + " order by path",
             db)) {
      out.push_back(row);
    }
  }
  return out;
}

std::string relabel(const InitSystem& sys, std::string_view db = kDbPath) {
  auto r = sys.query("select group_concat(relabel) from relabel_status", db);
  return r.empty() ? "" : r[0];
}

// --- command line --------------------------------------------------------------------------

TEST(CommandLine, UsageWithoutAModeOrOnABadOption) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  sys.put_program("/opt/p");
  sys.set_label("/opt/p", "secadm:readonly:unknown");
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--debug"},
      {"--rootmnt", "/mnt"},
      {"--relabel-exectl"},
      {"-o", "/tmp"},
      {"--help"},
      {"-h", "--set-xattr", "/opt/p"},
      {"--set-xattr", "/opt/p", "--help"},
      {"-x", "/opt/p"},
      {"-S", "/tmp/l"},
      {"--bogus", "--set-xattr", "/opt/p"},
      {"--scan"},
      {"--scan", "/tmp/l"},
      {"--scan", "/tmp/l", "-o", "/opt/p"},
      {"unused-argument"},
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    RunResult r = sys.init(args);
    EXPECT_EQ(r.status, 1) << shown;
    EXPECT_EQ(r.out, kUsage) << shown;
  }
  EXPECT_EQ(sys.label("/opt/p"), "secadm:readonly:unknown") << "a mode ran after a usage option";
  EXPECT_NE(sys.init({"-x", "/opt/p"}).err.find("invalid option"), std::string::npos);
}

TEST(CommandLine, OnlyTheFirstModeInOrderRuns) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  sys.put_program("/opt/p");
  sys.write("/tmp/l", "/opt/p\n");
  sys.mkdir("/out");
  sys.list("parent_list", {"/opt/p"});
  sys.list("secadm_list", {"/opt/p"});

  RunResult r = sys.init({"--scan", "/tmp/l", "-o", "/out", "--set-xattr", "/opt/p"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(sys.label("/opt/p"), "none:none:original");
  EXPECT_FALSE(sys.exists("/out/list_l"));

  sys.set_label("/opt/p", "none:none:unknown");
  EXPECT_EQ(sys.init({"--init-whlist", "--set-special"}).status, 0);
  EXPECT_EQ(sys.label("/opt/p"), "secadm:none:original");
  EXPECT_EQ(relabel(sys), "0") << "init-whlist ran as well";
}

// --- set-xattr ------------------------------------------------------------------------------

TEST(SetXattr, LabelsAFileOrEveryFileOfADirectoryAsOriginal) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  sys.put_program("/opt/f");
  sys.set_label("/opt/f", "secadm:readonly:unknown");
  sys.put_script("/opt/dir/a");
  sys.put_other("/opt/dir/sub/b");
  sys.set_label("/opt/dir/sub/b", "audadm:verify:quorin");
  EXPECT_EQ(sys.init({"--set-xattr", "/opt/f"}).status, 0);
  EXPECT_EQ(sys.label("/opt/f"), "none:none:original");
  EXPECT_EQ(sys.init({"--set-xattr", "/opt/dir"}).status, 0);
  EXPECT_EQ(sys.label("/opt/dir/a"), "none:none:original");
  EXPECT_EQ(sys.label("/opt/dir/sub/b"), "none:none:original");
  EXPECT_EQ(sys.label("/opt/dir"), std::nullopt);
}

TEST(SetXattr, RelabelExectlKeepsRoleAndFilepro) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  sys.put_program("/opt/f");
  sys.set_label("/opt/f", "secadm:readonly:unknown");
  EXPECT_EQ(sys.init({"--relabel-exectl", "--set-xattr", "/opt/f"}).status, 0);
  EXPECT_EQ(sys.label("/opt/f"), "secadm:readonly:original");
}

TEST(SetXattr, RootMountPrefixIsNotApplied) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  sys.put_program("/opt/f");
  sys.put_program("/mnt/opt/f");
  EXPECT_EQ(sys.init({"--rootmnt", "/mnt", "--set-xattr", "/opt/f"}).status, 0);
  EXPECT_EQ(sys.label("/opt/f"), "none:none:original");
  EXPECT_EQ(sys.label("/mnt/opt/f"), std::nullopt);
}

TEST(SetXattr, AFailedExectlChangeEndsTheModeWithStatusZero) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  sys.put_program("/opt/f");
  sys.set_label("/opt/f", "secadm:readonly");  // one ':': the exectl field cannot be set
  RunResult r = sys.init({"--set-xattr", "/opt/f"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(sys.label("/opt/f"), "secadm:readonly");
  EXPECT_EQ(sys.init({"--set-xattr", "/opt/missing"}).status, 0);
}

// Runs `argv` where getxattrat is unknown (an older kernel) and the program's own descriptors are
// hidden from /proc, as a chroot without /proc hides them; the rest of /proc stays for a
// sanitizer build. Status 125: no seccomp here; 124: no mount namespace.
RunResult run_without_getxattrat_or_proc(const InitSystem& sys,
                                         const std::vector<std::string>& argv) {
  return sys.run_fn([&argv] {
    return run_refusing_getxattrat(ENOSYS, [&argv] {
      if (!hide_proc("/proc/" + std::to_string(::getpid()) + "/fd")) return 124;
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      return 127;
    });
  });
}

// A tree labelled where getxattrat is unknown and /proc cannot reach the program's descriptors
// (an installer's chroot): every field is set as the three setters set it, the filepro field of
// a file whose role change failed included.
TEST(SetXattr, EveryFieldIsSetWithoutGetxattratOrProc) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  const std::string long_filepro = "x:" + std::string(243, 'p') + ":original";
  sys.put_program("/opt/t/a");
  sys.set_label("/opt/t/a", long_filepro);  // the role change would make it too long
  sys.put_program("/opt/t/b");
  sys.set_label("/opt/t/b", "secadm:f:" + std::string(246, 'e'));  // its exectl change shortens it
  sys.put_script("/opt/t/sub/c");
  sys.set_label("/opt/t/sub/c", "audadm:verify:trusted");
  sys.symlink("sub/c", "/opt/t/l");
  const std::vector<std::string> argv{program("halvo-init"), "--set-xattr", "/opt/t"};
  RunResult r = run_without_getxattrat_or_proc(sys, argv);
  if (r.status == 125) GTEST_SKIP() << "needs seccomp on x86-64";
  if (r.status == 124) GTEST_SKIP() << "needs a mount namespace";
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "/opt/t/a: Numerical result out of range\n");
  EXPECT_EQ(sys.label("/opt/t/a"), "x:none:original");
  EXPECT_EQ(sys.label("/opt/t/b"), "none:none:original");
  EXPECT_EQ(sys.label("/opt/t/sub/c"), "none:none:original");
  EXPECT_EQ(sys.label("/opt/t/l"), "none:none:original");
}

// --- scan -----------------------------------------------------------------------------------

TEST(Scan, WritesTheListOfTypedFilesInReverseOrder) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  sys.put_program("/opt/A");
  sys.put_library("/opt/B.so");
  sys.put_kmodule("/opt/C.ko");
  sys.put_script("/opt/D");
  sys.put_other("/opt/text");
  sys.symlink("/opt/A", "/opt/link");
  sys.write("/tmp/files.txt", "/opt/A\n/opt/text\n/opt/link\n/opt/B.so\n/opt\n\n/opt/C.ko\n/opt/D");
  sys.write("/out/list_files.txt", "an older list, replaced entirely\n.......................\n");
  RunResult r = sys.init({"--scan", "/tmp/files.txt", "-o", "/out"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(sys.read("/out/list_files.txt"),
            scan_line(sys, "/opt/D", "script") + scan_line(sys, "/opt/C.ko", "kmodule") +
                scan_line(sys, "/opt/B.so", "library") + scan_line(sys, "/opt/A", "program"));
  EXPECT_EQ(sys.run({"/bin/sh", "-c", "ls -A /out"}).out, "list_files.txt\n");
}

// Modules in the compressed forms the kernel loads are kernel modules, digested over the bytes
// as stored; a module's name on other content is not.
TEST(Scan, CompressedKernelModulesAsStored) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  const std::string module = elf_file(ET_REL);
  std::string input, expected;
  Rows loaded;
  for (const ModuleCompression& form : kModuleCompressions) {
    auto bytes = compressed(form.tool, module);
    if (!bytes) GTEST_SKIP() << "needs " << form.tool;
    std::string path = std::string("/lib/modules/6.12/kernel/net/m") + form.suffix;
    sys.write("/mnt" + path, *bytes);
    input += "/mnt" + path + "\n";
    expected = sm3_hex(*bytes, path) + " /mnt" + path + " kmodule\n" + expected;
    loaded.push_back(path + "|" + sm3_hex(*bytes, path) + "|kmodule|unknown");
    // The same form where a special list names the directory.
    path = std::string("/lib/modules/6.12/updates/u") + form.suffix;
    sys.write("/mnt" + path, *bytes);
    loaded.push_back(path + "|" + sm3_hex(*bytes, path) + "|kmodule|unknown");
  }
  for (const char* dir : {"kernel/net", "updates"}) {
    std::string at = std::string("/mnt/lib/modules/6.12/") + dir;
    sys.write(at + "/xz.ko.gz", *compressed("xz", module));
    sys.write(at + "/plain.ko.xz", module);
  }
  input +=
      "/mnt/lib/modules/6.12/kernel/net/xz.ko.gz\n"
      "/mnt/lib/modules/6.12/kernel/net/plain.ko.xz\n";
  sys.write("/tmp/in", input);
  sys.mkdir("/out");
  RunResult r = sys.init({"--rootmnt", "/mnt", "--scan", "/tmp/in", "-o", "/out"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(sys.read("/out/list_in"), expected);

  // Loaded, each is a row of the kernel modules' table.
  const std::string db = std::string("/mnt") + kDbPath;
  sys.make_db(db);
  sys.list("trust_list", {"/lib/modules/6.12/updates"});
  r = sys.init({"--rootmnt", "/mnt", "--init-whlist", "/out/list_in"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::sort(loaded.begin(), loaded.end());
  EXPECT_EQ(sys.query("select path,hash,type,exectl from kmodpro_whlist order by path", db),
            loaded);
  EXPECT_EQ(sys.query("select count(*) from exectl_whlist", db), Rows{"0"});
}

TEST(Scan, UnderRootMountPrefixDigestsTheTargetPath) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  sys.put_program("/mnt/usr/bin/ls");
  // /mntx is not below /mnt: its file is not the target's, nor is /mnt/x/a it.
  sys.put_program("/mntx/a");
  sys.put_program("/mnt/x/a");
  sys.write("/tmp/in", "/mnt/usr/bin/ls\n/usr/bin/ls\n/mntx/a\n");
  sys.mkdir("/out");
  EXPECT_EQ(sys.init({"--rootmnt", "/mnt", "--scan", "/tmp/in", "-o", "/out/"}).status, 0);
  EXPECT_EQ(sys.read("/out/list_in"), scan_line(sys, "/mnt/usr/bin/ls", "program", "/usr/bin/ls"));
}

// A path whose directory part is a file of the target (or a link to one) names nothing: it
// is never taken for the entry of that name beside the file.
TEST(Scan, UnderRootMountPrefixAFileOnTheWayIsNoDirectory) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  sys.put_other("/mnt/opt/f");
  sys.symlink("/opt/f", "/mnt/opt/lf");
  sys.put_program("/mnt/opt/x");
  sys.write("/tmp/in", "/mnt/opt/f/x\n/mnt/opt/lf/x\n/mnt/opt/f/../x\n");
  sys.mkdir("/out");
  EXPECT_EQ(sys.init({"--rootmnt", "/mnt", "--scan", "/tmp/in", "-o", "/out/"}).status, 0);
  EXPECT_FALSE(sys.exists("/out/list_in")) << *sys.read("/out/list_in");
}

TEST(Scan, NoQualifyingFileLeavesNoOrTheOldList) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  sys.put_other("/opt/text");
  sys.put_program("/opt/p");
  sys.symlink("/opt/p", "/opt/link");
  sys.write("/tmp/in", "/opt\n/opt/text\n/opt/link\n/opt/missing\n");
  sys.mkdir("/out");
  EXPECT_EQ(sys.init({"--scan", "/tmp/in", "-o", "/out"}).status, 0);
  EXPECT_FALSE(sys.exists("/out/list_in"));
  sys.write("/out/list_in", "old\n");
  EXPECT_EQ(sys.init({"--scan", "/tmp/in", "-o", "/out"}).status, 0);
  EXPECT_EQ(sys.init({"--scan", "/tmp/no-input", "-o", "/out"}).status, 0);
  EXPECT_EQ(sys.read("/out/list_in"), "old\n");
}

TEST(Scan, AnUnwritableListIsReportedOnlyWithDebug) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  sys.put_program("/opt/p");
  sys.write("/tmp/in", "/opt/p\n");
  sys.write("/out/list_in/keep", "");  // a directory where the list should go
  RunResult quiet = sys.init({"--scan", "/tmp/in", "-o", "/out"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
  RunResult loud = sys.init({"--debug", "--scan", "/tmp/in", "-o", "/out"});
  EXPECT_EQ(loud.status, 0);
  EXPECT_EQ(loud.err, "[halvo_whlist_printf] failed to open /out/list_in: Is a directory\n");
  EXPECT_EQ(sys.run({"/bin/sh", "-c", "ls -A /out"}).out, "list_in\n");
}

// A list that another user made in a shared output directory passes nothing on: the new list
// is root's, with the mode a new file gets.
TEST(Scan, AListPlantedByAnotherUserPassesNothingOn) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  sys.put_program("/opt/p");
  sys.write("/tmp/in", "/opt/p\n");
  sys.mkdir("/out");
  ASSERT_EQ(::chmod(sys.host("/out").c_str(), 01777), 0);
  std::string planted = sys.host("/out/list_in");
  sys.write("/out/list_in", "0000 /opt/evil program\n");
  ASSERT_EQ(::chown(planted.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(planted.c_str(), 04777), 0);
  ASSERT_EQ(::setxattr(planted.c_str(), "user.planted", "x", 1, 0), 0);
  mode_t old_umask = ::umask(022);
  RunResult r = sys.init({"--scan", "/tmp/in", "-o", "/out"});
  ::umask(old_umask);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sys.read("/out/list_in"), scan_line(sys, "/opt/p", "program"));
  EXPECT_EQ(file_meta(planted), (FileMeta{0, 0, S_IFREG | 0644, {}}));
}

// Rewriting a list that root's directory holds keeps what the old list was.
TEST(Scan, RewriteKeepsOwnerModeLabelAclAndAttributes) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  sys.put_program("/opt/p");
  sys.write("/tmp/in", "/opt/p\n");
  sys.write("/out/list_in", "old\n");
  std::string why = dress_file(sys.host("/out/list_in"), 0640, "none:readonly:unknown");
  if (!why.empty()) GTEST_SKIP() << why;
  std::optional<FileMeta> before = file_meta(sys.host("/out/list_in"));
  RunResult r = sys.init({"--scan", "/tmp/in", "-o", "/out"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sys.read("/out/list_in"), scan_line(sys, "/opt/p", "program"));
  EXPECT_EQ(file_meta(sys.host("/out/list_in")), before);
  EXPECT_EQ(sys.run({"/bin/sh", "-c", "ls -A /out"}).out, "list_in\n");
}

// "list_" and a 250-byte input name make the longest name a directory entry may have.
TEST(Scan, LongestInputNameGetsItsList) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  sys.put_program("/opt/p");
  std::string name(250, 'i');
  sys.write("/tmp/" + name, "/opt/p\n");
  sys.mkdir("/out");
  RunResult r = sys.init({"--debug", "--scan", "/tmp/" + name, "-o", "/out"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(sys.read("/out/list_" + name), scan_line(sys, "/opt/p", "program"));
}

// --- set-special ----------------------------------------------------------------------------

TEST(SetSpecial, LabelsEveryListLinksAndTheirTargets) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  sys.put_program("/opt/bin/app-1.2");
  sys.symlink("/opt/bin/app-1.2", "/opt/bin/app");
  sys.symlink("/opt/bin/gone", "/opt/bin/dangling");
  sys.put_script("/opt/dir/s");
  sys.put_other("/opt/dir/sub/o");
  sys.put_other("/opt/blank ");
  sys.put_other("/opt/blank");
  sys.put_program("/opt/admin");
  sys.put_program("/opt/audit");
  sys.put_other("/opt/conf");
  sys.list("parent_list", {"/opt/bin/app", "/opt/bin/dangling", "", "/opt/dir"});
  sys.list("trust_list", {"/opt/blank "});
  sys.list("secadm_list", {"/opt/admin"});
  sys.list("audadm_list", {"/opt/audit"});
  sys.list("readonly_list", {"/opt/conf"});
  RunResult r = sys.init({"--set-special"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(sys.label("/opt/bin/app"), "none:none:original");
  EXPECT_EQ(sys.label("/opt/bin/app-1.2"), "none:none:original");
  EXPECT_EQ(sys.label("/opt/bin/dangling"), "none:none:original");
  EXPECT_EQ(sys.label("/opt/dir/s"), "none:none:original");
  EXPECT_EQ(sys.label("/opt/dir/sub/o"), "none:none:original");
  EXPECT_EQ(sys.label("/opt/dir"), std::nullopt);
  EXPECT_EQ(sys.label("/opt/blank "), "none:none:original");
  EXPECT_EQ(sys.label("/opt/blank"), std::nullopt);
  EXPECT_EQ(sys.label("/opt/admin"), "secadm:none:unknown");
  EXPECT_EQ(sys.label("/opt/audit"), "audadm:none:unknown");
  EXPECT_EQ(sys.label("/opt/conf"), "none:readonly:unknown");
}

TEST(SetSpecial, RelabelExectlLeavesTheReadonlyList) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  sys.put_program("/opt/admin");
  sys.put_other("/opt/conf");
  sys.list("secadm_list", {"/opt/admin"});
  sys.list("readonly_list", {"/opt/conf"});
  EXPECT_EQ(sys.init({"--relabel-exectl", "--set-special"}).status, 0);
  EXPECT_EQ(sys.label("/opt/admin"), "secadm:none:unknown");
  EXPECT_EQ(sys.label("/opt/conf"), std::nullopt);
}

TEST(SetSpecial, UnderRootMountPrefixUsesTheTargetsListsFilesAndLinks) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  for (const char* root : {"", "/mnt"}) {
    sys.put_program(std::string(root) + "/opt/x");
    sys.put_program(std::string(root) + "/opt/app-1.2");
    sys.put_program(std::string(root) + "/opt/real/t");
    sys.put_program(std::string(root) + "/opt/up-target");
  }
  sys.symlink("/opt/app-1.2", "/mnt/opt/app");  // absolute: the target system's file
  sys.symlink("../opt/real", "/mnt/opt/rel");   // relative, through a directory link
  sys.symlink("/opt/rel/t", "/mnt/opt/chain");
  sys.symlink("../../../../opt/up-target", "/mnt/opt/up");  // ".." stops at the target's root
  sys.symlink("/opt/loop", "/mnt/opt/loop");
  sys.list("parent_list", {"/opt/x", "/opt/app", "/opt/chain", "/opt/up", "/opt/loop"}, "/mnt");
  sys.list("parent_list", {"/opt/real/t"});  // the running system's list is not read
  RunResult r = sys.init({"--rootmnt", "/mnt", "--set-special"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(sys.label("/mnt/opt/x"), "none:none:original");
  EXPECT_EQ(sys.label("/mnt/opt/app"), "none:none:original");
  EXPECT_EQ(sys.label("/mnt/opt/app-1.2"), "none:none:original");
  EXPECT_EQ(sys.label("/mnt/opt/chain"), "none:none:original");
  EXPECT_EQ(sys.label("/mnt/opt/real/t"), "none:none:original");
  EXPECT_EQ(sys.label("/mnt/opt/up"), "none:none:original");
  EXPECT_EQ(sys.label("/mnt/opt/up-target"), "none:none:original");
  EXPECT_EQ(sys.label("/mnt/opt/loop"), "none:none:original");
  for (const char* host : {"/opt/x", "/opt/app-1.2", "/opt/real/t", "/opt/up-target"}) {
    EXPECT_EQ(sys.label(host), std::nullopt) << host << ": a running system's file was labelled";
  }
}

// The target's root is opened once for the whole run: while another process keeps swapping the
// directory at the root mount path with another system's, every list is still read from the one
// system the run opened, and only that system's files are labelled.
TEST(SetSpecial, UnderRootMountPrefixEveryListComesFromTheSystemOpenedFirst) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  const char* const kLists[] = {"parent_list", "script_list", "quorin_list",  "trust_list",
                                "secadm_list", "audadm_list", "readonly_list"};
  const std::string kTrees[] = {"/mnt/t", "/mnt/u"};
  const std::string t = sys.host(kTrees[0]), u = sys.host(kTrees[1]);
  // The file of `list` that the lists of the system first made at `tree` name.
  auto file_of = [](int run, const std::string& tree, const char* list) {
    return "/opt/" + std::to_string(run) + "/" + tree.substr(5) + "-" + list;
  };
  for (int run = 0; run < 4; ++run) {
    SCOPED_TRACE(run);
    // Each system names files of its own in its lists, many times, so that the run spends a
    // while on each list and the swaps fall between two lists; both systems hold every file.
    for (const std::string& tree : kTrees) {
      sys.write(tree + "/id", tree);
      for (const char* list : kLists) {
        for (const std::string& owner : kTrees) sys.put_program(tree + file_of(run, owner, list));
        sys.list(list, std::vector<std::string>(400, file_of(run, tree, list)), tree);
      }
    }
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread racer([&] {
      while (!stop) {
        if (::renameat2(AT_FDCWD, t.c_str(), AT_FDCWD, u.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
      }
    });
    RunResult r = sys.init({"--rootmnt", kTrees[0], "--set-special"});
    stop = true;
    racer.join();
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_GT(swaps, 0) << "the file system cannot exchange directories";
    // The labelled files, as "<system>: <the system whose lists name them>".
    std::map<std::string, int> labelled;
    for (const std::string& at : kTrees) {
      std::string system = sys.read(at + "/id").value_or("?");
      for (const char* list : kLists) {
        for (const std::string& owner : kTrees) {
          if (sys.label(at + file_of(run, owner, list))) ++labelled[system + ": " + owner];
        }
      }
    }
    std::string seen;
    for (const auto& [what, count] : labelled) seen += what + " " + std::to_string(count) + "; ";
    EXPECT_TRUE(labelled == (std::map<std::string, int>{{kTrees[0] + ": " + kTrees[0], 7}}) ||
                labelled == (std::map<std::string, int>{{kTrees[1] + ": " + kTrees[1], 7}}))
        << seen;
  }
}

// --- init-whlist ----------------------------------------------------------------------------

TEST(InitWhlist, LoadsScanListsAndSpecialListsAndSetsTheFlag) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  sys.put_program("/opt/a");
  sys.put_library("/opt/b.so");
  sys.put_kmodule("/opt/m.ko");
  sys.put_script("/opt/parent");
  sys.put_other("/opt/conf");
  sys.write("/tmp/one", "/opt/a\n/opt/b.so\n");
  sys.write("/tmp/two", "/opt/m.ko\n");
  sys.list("parent_list", {"/opt/parent"});
  sys.list("readonly_list", {"/opt/conf"});
  sys.mkdir("/out");
  ASSERT_EQ(sys.init({"--scan", "/tmp/one", "-o", "/out"}).status, 0);
  ASSERT_EQ(sys.init({"--scan", "/tmp/two", "-o", "/out"}).status, 0);
  ASSERT_EQ(sys.init({"--set-special"}).status, 0);
  RunResult r = sys.init({"--init-whlist", "/out/list_one", "/out/list_two"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(sys.query("select path,hash,type,exectl from exectl_whlist order by path"),
            (Rows{"/opt/a|" + sm3_hex(*sys.read("/opt/a"), "/opt/a") + "|program|unknown",
                  "/opt/b.so|" + sm3_hex(*sys.read("/opt/b.so"), "/opt/b.so") + "|library|unknown",
                  "/opt/parent|" + sm3_hex(*sys.read("/opt/parent"), "/opt/parent") +
                      "|script|original"}));
  EXPECT_EQ(sys.query("select path,type,exectl from kmodpro_whlist"),
            Rows{"/opt/m.ko|kmodule|unknown"});
  EXPECT_EQ(sys.query("select path,type,filepro from filepro_whlist"),
            Rows{"/opt/conf|other|readonly"});
  EXPECT_EQ(relabel(sys), "1");
}

TEST(InitWhlist, WithoutFilesOrReadonlyListAndUnderPrefix) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  sys.make_db(std::string("/mnt") + kDbPath);
  sys.put_program("/mnt/opt/a");
  sys.put_program("/mnt/opt/p");
  sys.put_other("/mnt/opt/conf");
  sys.set_label("/mnt/opt/conf", "none:readonly:unknown");
  sys.write("/tmp/list", "h /mnt/opt/a program\n");
  sys.list("parent_list", {"/opt/p"});
  sys.list("readonly_list", {"/opt/conf"});
  RunResult r = sys.init({"--rootmnt", "/mnt", "--relabel-exectl", "--init-whlist", "/tmp/list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(rows(sys, "/mnt/etc/halvo/db/whlist.db"),
            (Rows{"exectl_whlist|/opt/a|program|4", "exectl_whlist|/opt/p|program|4"}));
  EXPECT_EQ(relabel(sys, "/mnt/etc/halvo/db/whlist.db"), "1");
  EXPECT_EQ(relabel(sys), "0");
  EXPECT_EQ(rows(sys), Rows{});

  EXPECT_EQ(sys.init({"--rootmnt", "/mnt", "--init-whlist"}).status, 0);
  EXPECT_EQ(rows(sys, "/mnt/etc/halvo/db/whlist.db"),
            (Rows{"exectl_whlist|/opt/a|program|4", "exectl_whlist|/opt/p|program|4",
                  "filepro_whlist|/opt/conf|other|4"}));
}

// A target's list that jumps to another directory at nearly every line, over several batches
// of rows: each row gets its own file's label, the last row of a path wins, and every row that
// cannot be read is reported in the list's order with its own error: a missing file, a file on
// the way (ENOTDIR), a link that leads out of the target (looked up inside it, where nothing is),
// and an absolute link that stays inside.
TEST(InitWhlist, UnderPrefixAListJumpingBetweenDirectoriesLoadsRowByRow) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  sys.make_db(std::string("/mnt") + kDbPath);
  constexpr int kDirs = 300, kFiles = 4;  // more directories than a load keeps open
  const char* values[] = {"trusted", "parent", "script", "unknown", "original"};
  auto file_of = [](int d, int f) {
    return "/opt/d" + std::to_string(d) + "/f" + std::to_string(f);
  };
  for (int d = 0; d < kDirs; ++d) {
    for (int f = 0; f < kFiles; ++f) {
      sys.put_program("/mnt" + file_of(d, f));
      sys.set_label("/mnt" + file_of(d, f), std::string("none:none:") + values[(d + f) % 5]);
    }
  }
  sys.write("/mnt/opt/file", "x");
  sys.put_program("/opt/host/f");
  sys.set_label("/opt/host/f", "none:none:quorin");
  sys.symlink("../../../../opt/host", "/mnt/opt/up");
  sys.symlink("/opt/d3", "/mnt/opt/abs");
  // Every file twice, the second round in another order; the rows of the first round lose.
  std::vector<std::pair<std::string, std::string>> lines;  // path below /mnt, digest
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kDirs * kFiles; ++i) {
      int n = (i * 7 + round * 11) % (kDirs * kFiles);  // 7 is prime to kDirs * kFiles
      int d = n % kDirs, f = n / kDirs;
      lines.emplace_back(file_of(d, f), "r" + std::to_string(round) + "n" + std::to_string(n));
      if (i % 300 == 0) {
        lines.emplace_back("/opt/d" + std::to_string(d) + "/missing", "m");
        lines.emplace_back("/opt/file/f" + std::to_string(i), "n");
        lines.emplace_back("/opt/up/f", "u");
        lines.emplace_back("/opt/abs/f" + std::to_string(i % kFiles), "a");
      }
    }
  }
  std::string list, messages;
  std::map<std::string, std::string> expected;
  for (const auto& [path, digest] : lines) {
    list.append(digest).append(" /mnt").append(path).append(" program\n");
    std::string error;
    if (path.ends_with("/missing") || path == "/opt/up/f") {
      error = "No such file or directory";
    } else if (path.starts_with("/opt/file/")) {
      error = "Not a directory";
    }
    if (!error.empty()) {
      messages.append("[halvo_whlist_init_default] /mnt" + path +
                      ": cannot read its label: " + error + "\n");
      continue;
    }
    std::string real = path.starts_with("/opt/abs/") ? "/opt/d3/" + path.substr(9) : path;
    expected[path] = path + "|" + digest + "|" + sys.label("/mnt" + real)->substr(10);
  }
  sys.write("/tmp/list", list);
  RunResult r = sys.init({"--rootmnt", "/mnt", "--init-whlist", "/tmp/list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, messages);
  Rows want;
  for (const auto& [path, row] : expected) want.push_back(row);
  EXPECT_EQ(sys.query("select path,hash,exectl from exectl_whlist order by path",
                      "/mnt/etc/halvo/db/whlist.db"),
            want);
}

// Rows whose path ends in ".." name directories of the target: "/.." and "/opt/../.." are its
// root, whose label the row gets, never the label of the directory that holds the target, though
// the load keeps the directories of its rows open for the next rows.
TEST(InitWhlist, UnderPrefixAPathEndingInDotDotStaysInsideTheTarget) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  const std::string t = "/mnt/t";
  sys.make_db(t + kDbPath);
  sys.put_program(t + "/opt/x/prog");
  sys.set_label("/mnt", "none:none:trusted");
  sys.set_label(t, "none:none:original");
  sys.set_label(t + "/opt", "none:none:parent");
  sys.set_label(t + "/opt/x/prog", "none:none:script");
  sys.write("/tmp/list",
            "h1 /mnt/t/.. program\n"
            "h2 /mnt/t/opt/x/prog program\n"
            "h3 /mnt/t/opt/../.. program\n"
            "h4 /mnt/t/opt/x/.. program\n");
  RunResult r = sys.init({"--rootmnt", t, "--init-whlist", "/tmp/list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sys.query("select path,hash,exectl from exectl_whlist order by path", t + kDbPath),
            (Rows{"/..|h1|original", "/opt/../..|h3|original", "/opt/x/..|h4|parent",
                  "/opt/x/prog|h2|script"}));
}

// A directory of the target that another process keeps exchanging with a link out of the
// target while the rows are loaded: a row is read from the directory or not at all, never from
// the running system's file the link names.
TEST(InitWhlist, UnderPrefixADirectorySwappedForALinkIsNotFollowedOut) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  sys.make_db(std::string("/mnt") + kDbPath);
  constexpr int kDirs = 8, kFiles = 40;
  std::string list;
  for (int f = 0; f < kFiles; ++f) {
    for (int d = 0; d < kDirs; ++d) {
      std::string name = "/opt/d" + std::to_string(d) + "/f" + std::to_string(f);
      sys.put_program("/mnt" + name);
      sys.set_label("/mnt" + name, "none:none:parent");
      sys.put_program(name);
      sys.set_label(name, "none:none:trusted");
      list.append("h /mnt").append(name).append(" program\n");
    }
  }
  sys.write("/tmp/list", list);
  for (int d = 0; d < kDirs; ++d) {
    std::string dir = "/opt/d" + std::to_string(d);
    sys.symlink(d % 2 ? dir : "../../../.." + dir, "/mnt/opt/l" + std::to_string(d));
  }
  std::vector<std::unique_ptr<Exchanger>> users;
  for (int d = 0; d < kDirs; d += 3) {
    users.push_back(std::make_unique<Exchanger>(sys.host("/mnt/opt/d" + std::to_string(d)),
                                                sys.host("/mnt/opt/l" + std::to_string(d))));
  }
  for (int run = 0; run < 20; ++run) {
    RunResult r = sys.init({"--rootmnt", "/mnt", "--init-whlist", "/tmp/list"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sys.query("select count(*) from exectl_whlist where exectl != 'parent'",
                        "/mnt/etc/halvo/db/whlist.db"),
              Rows{"0"});
  }
  long swaps = 0;
  for (auto& user : users) swaps += user->swaps();
  users.clear();
  EXPECT_GT(swaps, 0);
}

// A database of the target that is a link to a file found only on the running system: the
// lookup inside the target finds nothing, and opening the link by name would follow it out of
// the target. Nothing is written to the running system's file, in either loading mode.
TEST(InitWhlist, ALinkOutOfTheTargetIsNotFollowedToTheRunningSystem) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  const std::string real = "/etc/halvo/db/real.db";
  sys.make_db(real);
  sys.mkdir("/mnt/etc/halvo/db");
  sys.put_program("/mnt/opt/a");
  sys.put_program("/mnt/opt/p");
  sys.list("parent_list", {"/opt/p"});
  sys.write("/tmp/list", "h /mnt/opt/a program\n");
  for (std::string target : {real, std::string("../../../..") + real}) {
    ::unlink(sys.host("/mnt/etc/halvo/db/whlist.db").c_str());
    sys.symlink(target, "/mnt/etc/halvo/db/whlist.db");
    for (const std::vector<std::string>& mode :
         {std::vector<std::string>{"--init-whlist", "/tmp/list"},
          std::vector<std::string>{"--relabel-special"}}) {
      std::vector<std::string> args{"--rootmnt", "/mnt"};
      args.insert(args.end(), mode.begin(), mode.end());
      RunResult r = sys.init(args);
      EXPECT_EQ(r.status, 0) << target;
      EXPECT_EQ(r.err,
                "halvo-init: /mnt/etc/halvo/db/whlist.db is a link that leads out of /mnt: the "
                "whitelist database is not opened\n")
          << target;
      EXPECT_EQ(rows(sys, real), Rows{}) << target;
      EXPECT_EQ(relabel(sys, real), "0") << target;
    }
  }
}

// Where getxattrat is unknown (kernels before 6.13) and /proc cannot reach the program's
// descriptors (an installer's chroot without /proc), labels are still read and rows written; a
// row whose label cannot be read is reported.
TEST(InitWhlist, LabelsAreReadWithoutGetxattratOrProc) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  sys.put_program("/opt/a");
  sys.put_library("/opt/b.so");
  sys.set_label("/opt/b.so", "none:none:original");
  sys.put_script("/opt/p");
  sys.set_label("/opt/p", "none:none:parent");
  sys.put_other("/opt/conf");
  sys.set_label("/opt/conf", "none:readonly:unknown");
  sys.symlink("/opt/conf", "/opt/l");
  sys.list("parent_list", {"/opt/p"});
  // A link's own label can only be read by name, which needs getxattrat or /proc.
  sys.list("readonly_list", {"/opt/conf", "/opt/l"});
  sys.write("/tmp/list", "h /opt/a program\nh /opt/b.so library\nh /opt/gone program\n");
  const std::vector<std::string> argv{program("halvo-init"), "--init-whlist", "/tmp/list"};
  RunResult r = run_without_getxattrat_or_proc(sys, argv);
  if (r.status == 125) GTEST_SKIP() << "needs seccomp on x86-64";
  if (r.status == 124) GTEST_SKIP() << "needs a mount namespace";
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "[halvo_whlist_init_default] /opt/gone: cannot read its label: No such file or "
            "directory\n"
            "[halvo_whlist_init_special_list] /opt/l: cannot read its label: Operation not "
            "supported\n");
  EXPECT_EQ(rows(sys), (Rows{"exectl_whlist|/opt/a|program|4", "exectl_whlist|/opt/b.so|library|4",
                             "exectl_whlist|/opt/p|script|4", "filepro_whlist|/opt/conf|other|4"}));
  EXPECT_EQ(sys.query("select path,exectl from exectl_whlist order by path"),
            (Rows{"/opt/a|unknown", "/opt/b.so|original", "/opt/p|parent"}));
}

TEST(InitWhlist, FailuresAreSilentWithoutDebug) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  sys.list("parent_list", {"/opt/p"});
  sys.run({"/bin/rm", kDbPath});
  RunResult quiet = sys.init({"--init-whlist", "/tmp/none"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
  RunResult loud = sys.init({"--debug", "--init-whlist", "/tmp/none"});
  EXPECT_EQ(loud.status, 0);
  EXPECT_EQ(loud.err,
            "[halvo_whlist_init_default] failed to open /tmp/none: No such file or directory\n"
            "[halvo_whlist_init_special_list] can not open db: unable to open database file\n"
            "[halvo_whlist_init_special_list] failed to open "
            "/usr/share/halvo-utils/data/script_list: No such file or directory\n"
            "[halvo_whlist_init_special_list] failed to open "
            "/usr/share/halvo-utils/data/quorin_list: No such file or directory\n"
            "[halvo_whlist_init_special_list] failed to open "
            "/usr/share/halvo-utils/data/trust_list: No such file or directory\n"
            "[halvo_whlist_init_special_list] failed to open "
            "/usr/share/halvo-utils/data/readonly_list: No such file or directory\n"
            "[set_relabel_flag] can not open db: unable to open database file\n");
  EXPECT_FALSE(sys.exists(kDbPath)) << "a database was created";
}

// --- relabel-special ------------------------------------------------------------------------

TEST(RelabelSpecial, LabelsAllListsLoadsFiveAndLeavesTheFlag) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  sys.put_program("/opt/p");
  sys.put_program("/opt/admin");
  sys.put_other("/opt/conf");
  sys.list("quorin_list", {"/opt/p"});
  sys.list("secadm_list", {"/opt/admin"});
  sys.list("readonly_list", {"/opt/conf"});
  sys.write("/tmp/list", "h /opt/admin program\n");
  RunResult r = sys.init({"--relabel-exectl", "--relabel-special", "/tmp/list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(sys.label("/opt/p"), "none:none:original");
  EXPECT_EQ(sys.label("/opt/admin"), "secadm:none:unknown");
  EXPECT_EQ(sys.label("/opt/conf"), "none:readonly:unknown");
  EXPECT_EQ(rows(sys),
            (Rows{"exectl_whlist|/opt/p|program|4", "filepro_whlist|/opt/conf|other|4"}));
  EXPECT_EQ(sys.query("select exectl from exectl_whlist"), Rows{"original"});
  EXPECT_EQ(relabel(sys), "0");
}

// --- from-whlist ----------------------------------------------------------------------------

TEST(FromWhlist, AppliesTheVokTablesInIdOrderThenTheRoleLists) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  for (const char* f : {"/opt/a", "/opt/b", "/opt/c", "/opt/x", "/opt/y", "/opt/m.ko", "/opt/r"}) {
    sys.put_program(f);
  }
  sys.mkdir("/opt/dir");
  sys.set_label("/opt/b", "none:none:original");
  sys.set_label("/opt/c", "none:none:parent");
  sys.query(
      "insert into exectl_whlist_vok(id,path,exectl) values"
      "(1,'/opt/a','trusted'),(2,'/opt/b','unknown'),(3,'/opt/c','bogus'),(4,NULL,'trusted'),"
      "(5,'/opt/a',NULL),(6,'/opt/dir','trusted'),(7,'/opt/missing','trusted')");
  sys.query(
      "insert into filepro_whlist_vok(id,path,filepro) values"
      "(1,'/opt/x','readonly'),(2,'/opt/x','verify'),(3,'/opt/y','verify'),(4,'/opt/y','none'),"
      "(5,'/opt/r','verify'),(6,'/opt/r',NULL)");
  sys.query("insert into kmodpro_whlist_vok(id,path,exectl) values(1,'/opt/m.ko','trusted')");
  sys.list("audadm_list", {"/opt/r"});
  RunResult r = sys.init({"--from-whlist"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(sys.label("/opt/a"), "none:none:original");
  EXPECT_EQ(sys.label("/opt/b"), "none:none:unknown");
  EXPECT_EQ(sys.label("/opt/c"), "none:none:parent");
  EXPECT_EQ(sys.label("/opt/dir"), "none:none:original");
  EXPECT_EQ(sys.label("/opt/x"), "none:readonly:unknown");
  EXPECT_EQ(sys.label("/opt/y"), "none:none:unknown");
  EXPECT_EQ(sys.label("/opt/m.ko"), "none:none:original");
  EXPECT_EQ(sys.label("/opt/r"), "audadm:verify:unknown");
}

TEST(FromWhlist, UnderPrefixAndWithMissingTablesOrDatabase) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  sys.make_db(std::string("/mnt") + kDbPath);
  sys.put_program("/mnt/opt/x");
  sys.put_program("/opt/x");
  const std::string db = std::string("/mnt") + kDbPath;
  sys.query("drop table exectl_whlist_vok", db);
  // A readonly row without a path is selected and passed over.
  sys.query(
      "insert into filepro_whlist_vok(id,path,filepro) values(1,NULL,'readonly'),"
      "(2,'/opt/x','readonly')",
      db);
  RunResult r = sys.init({"--debug", "--rootmnt", "/mnt", "--from-whlist"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(sys.label("/mnt/opt/x"), "none:readonly:unknown");
  EXPECT_EQ(sys.label("/opt/x"), std::nullopt);

  sys.put_program("/opt/admin");
  sys.list("secadm_list", {"/opt/admin"});
  sys.run({"/bin/rm", kDbPath});
  EXPECT_EQ(sys.init({"--from-whlist"}).err, "");
  EXPECT_EQ(sys.label("/opt/admin"), "secadm:none:unknown");
  std::string cannot =
      "[halvo_set_label_from_whlist] can not open db: unable to open database file\n";
  EXPECT_EQ(sys.init({"--debug", "--from-whlist"}).err, cannot + cannot + cannot);
}

}  // namespace
}  // namespace testsupport
