// halvoctl image over a root in a sandboxed system: its labels and rows must be those of
// halvo-init's four modes run by hand over an identical root, a dry run must change nothing, a
// killed run must be completed by the next, and the dpkg hook must find nothing to hand over
// afterwards.
#include <fcntl.h>
#include <ftw.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "pkghook/package_sync.hpp"
#include "tests/ctl/ctl_support.hpp"
#include "tests/support/syscall_filter.hpp"

namespace {

using testsupport::InitSystem;
using testsupport::kDbPath;
using testsupport::RunResult;
using testsupport::sh;

// A root with a file of every kind, names with blanks, a newline and bytes that are not UTF-8,
// links that stay inside it and links that would lead out, and its special lists (which the
// running system gets a copy of too, for halvo-init --init-whlist, which reads the running
// system's lists).
void make_tree(const InitSystem& sys, const std::string& root) {
  sys.put_program(root + "/usr/bin/prog");
  sys.put_program(root + "/usr/bin/with blank");
  sys.put_program(root + "/usr/bin/new\nline");
  sys.put_program(root + "/usr/bin/bad\xff\xfe");
  sys.put_program(root + "/usr/bin/named program");
  sys.put_program(root + "/usr/sbin/daemon");
  sys.put_library(root + "/usr/lib/libx.so.1");
  sys.put_script(root + "/usr/bin/script.sh");
  sys.put_kmodule(root + "/lib/modules/6.1/kernel/m.ko");
  sys.write(root + "/lib/modules/6.1/kernel/c.ko.xz",
            std::string("\xFD\x37\x7A\x58\x5A\x00", 6) + "compressed module", 0644);
  sys.put_other(root + "/usr/bin/data");
  sys.put_other(root + "/etc/conf/a.conf");
  sys.put_other(root + "/etc/conf/b.conf");
  sys.symlink("/usr/bin/prog", root + "/usr/bin/inlink");
  sys.symlink("/outside/prog", root + "/usr/bin/outlink");
  sys.symlink("../../../../../outside/prog", root + "/usr/bin/uplink");
  sys.symlink("/outside", root + "/usr/outdir");
  sys.mkdir(root + "/run");
  ASSERT_EQ(::mkfifo(sys.host(root + "/run/fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mknod(sys.host(root + "/run/null").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock = sys.host(root + "/run/sock");
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  for (const std::string& at : {root, std::string()}) {
    sys.list("trust_list", {"/usr/bin/prog"}, at);
    sys.list("parent_list", {"/usr/bin/inlink", "/usr/bin/outlink", "/usr/outdir"}, at);
    sys.list("script_list", {"/usr/bin/script.sh"}, at);
    sys.list("readonly_list", {"/usr/bin/data", "/etc/conf", "/usr/bin/inlink"}, at);
    sys.list("secadm_list", {"/usr/bin/with blank"}, at);
    sys.list("audadm_list", {"/usr/sbin"}, at);
  }
}

// The file outside every root that links in them name.
void make_outside(const InitSystem& sys) { sys.put_program("/outside/prog"); }

// Every entry below `host` (the root itself aside) with its own label, by relative path.
std::map<std::string, std::string> labels(const std::string& host) {
  static std::map<std::string, std::string>* found;
  static size_t skip;
  std::map<std::string, std::string> result;
  found = &result;
  skip = host.size();
  ::nftw(
      host.c_str(),
      [](const char* path, const struct stat*, int, FTW*) {
        std::string rel(path + skip);
        if (rel.empty()) return 0;
        char buf[256];
        ssize_t n = ::lgetxattr(path, "security.halvo", buf, sizeof buf);
        (*found)[rel] = n < 0 ? "(none)" : std::string(buf, static_cast<size_t>(n));
        return 0;
      },
      16, FTW_PHYS);
  return result;
}

// Every row of every table of the database at `db`, and the relabel status.
std::vector<std::string> rows(const InitSystem& sys, const std::string& db) {
  std::vector<std::string> all;
  for (const char* sql :
       {"select 'exectl',path,hash,type,exectl from exectl_whlist order by path",
        "select 'kmodpro',path,hash,type,exectl from kmodpro_whlist order by path",
        "select 'filepro',path,hash,type,filepro from filepro_whlist order by path",
        "select 'relabel',relabel from relabel_status"}) {
    auto part = sys.query(sql, db);
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

// halvo-init's four modes over `root`, as the man pages have them run by hand.
void four_modes(const InitSystem& sys, const std::string& root) {
  sys.make_db(root + kDbPath);
  ASSERT_EQ(sys.init({"--set-xattr", root}).status, 0);
  ASSERT_EQ(sys.init({"--rootmnt", root, "--set-special"}).status, 0);
  sys.mkdir("/tmp/scan");
  ASSERT_EQ(sys.run({"/bin/sh", "-c", "find " + root + " > /tmp/files"}).status, 0);
  ASSERT_EQ(sys.init({"--rootmnt", root, "--scan", "/tmp/files", "-o", "/tmp/scan"}).status, 0);
  ASSERT_EQ(sys.init({"--rootmnt", root, "--init-whlist", "/tmp/scan/list_files"}).status, 0);
}

RunResult image(const InitSystem& sys, std::vector<std::string> args) {
  args.insert(args.begin(), "image");
  return testsupport::ctl(sys, args);
}

// halvoctl image with `args`, under the system call filter `rules` (as run_filtered takes them):
// status 255 when the filter killed it, 125 when no filter can be set.
RunResult image_filtered(const InitSystem& sys, const std::vector<sock_filter>& rules,
                         std::vector<const char*> args) {
  std::string halvoctl = testsupport::program("halvoctl");
  args.insert(args.begin(), {halvoctl.c_str(), "image"});
  args.push_back(nullptr);
  return sys.run_fn([&] {
    return testsupport::run_filtered(rules, [&] {
      ::execv(halvoctl.c_str(), const_cast<char* const*>(args.data()));
      return 127;
    });
  });
}

// The filter that kills the process at the system call `nr`.
std::vector<sock_filter> kill_at(uint32_t nr) {
  return {BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)};
}

TEST(Image, LabelsAndRowsAreThoseOfTheFourModesAndStayOnASecondRun) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  make_outside(sys);
  make_tree(sys, "/hand");
  make_tree(sys, "/img");
  four_modes(sys, "/hand");
  RunResult r = image(sys, {"/img"});
  ASSERT_EQ(r.status, 0) << r.err;

  auto by_hand = labels(sys.host("/hand"));
  // The four modes did their work: every file labelled, the lists applied, links' targets too.
  ASSERT_EQ(by_hand["/usr/bin/script.sh"], "none:none:original");
  ASSERT_EQ(by_hand["/usr/bin/data"], "none:readonly:original");
  ASSERT_EQ(by_hand["/usr/bin/prog"], "none:readonly:original");
  ASSERT_EQ(by_hand["/usr/bin/with blank"], "secadm:none:original");
  EXPECT_EQ(labels(sys.host("/img")), by_hand);
  auto hand_rows = rows(sys, std::string("/hand") + kDbPath);
  ASSERT_GE(hand_rows.size(), 8u);
  EXPECT_EQ(rows(sys, std::string("/img") + kDbPath), hand_rows);
  // Links leading out were not followed: the file outside has no label and no row.
  EXPECT_EQ(sys.label("/outside/prog"), std::nullopt);
  for (const std::string& row : hand_rows) EXPECT_EQ(row.find("/outside"), std::string::npos);
  // The database was made in the root, for root alone.
  struct stat st;
  ASSERT_EQ(::stat(sys.host(std::string("/img") + kDbPath).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The name over two lines is the one program left out, and the summary says so.
  EXPECT_NE(r.out.find("left out:      /usr/bin/new\\x0aline: its name holds a newline"),
            std::string::npos)
      << r.out;

  r = image(sys, {"/img"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(labels(sys.host("/img")), by_hand);
  EXPECT_EQ(rows(sys, std::string("/img") + kDbPath), hand_rows);
}

TEST(Image, TheRootsOwnListsAreUsedNotTheRunningSystems) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  make_outside(sys);
  make_tree(sys, "/img");
  // The running system's lists name other files than the root's.
  sys.list("readonly_list", {"/usr/bin/prog"});
  sys.list("trust_list", {"/usr/bin/data"});
  sys.list("secadm_list", {"/usr/bin/script.sh"});
  RunResult r = image(sys, {"/img"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sys.label("/img/usr/bin/script.sh"), "none:none:original");
  EXPECT_EQ(sys.label("/img/usr/bin/with blank"), "secadm:none:original");
  EXPECT_EQ(
      sys.query("select path from filepro_whlist order by path", std::string("/img") + kDbPath),
      (std::vector<std::string>{"/etc/conf/a.conf", "/etc/conf/b.conf", "/usr/bin/data",
                                "/usr/bin/inlink"}));
}

TEST(Image, KernelFileSystemsMountedInTheRootArePassedOver) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  make_tree(sys, "/img");
  sys.mkdir("/img/proc");
  // As a builder's hooks run: the running system's /proc mounted in the root (this test's mount
  // namespace is its own).
  ASSERT_EQ(::mount("/proc", sys.host("/img/proc").c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0);
  RunResult r = image(sys, {"/img"});
  ::umount2(sys.host("/img/proc").c_str(), MNT_DETACH);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("/proc/"), std::string::npos) << r.out;
  EXPECT_EQ(sys.query("select count(*) from exectl_whlist where path like '/proc/%'",
                      std::string("/img") + kDbPath),
            std::vector<std::string>{"0"});
  EXPECT_EQ(sys.label("/img/usr/bin/script.sh"), "none:none:original");
}

// sysfs mounted in the root as a builder's hooks have it, read-only here so that nothing of the
// running system can be changed: none of its files is labelled, digested or named.
TEST(Image, SysfsMountedInTheRootIsPassedOver) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  make_tree(sys, "/img");
  sys.mkdir("/img/sys");
  std::string at = sys.host("/img/sys");
  ASSERT_EQ(::mount("/sys", at.c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0);
  ASSERT_EQ(::mount(nullptr, at.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
  RunResult r = image(sys, {"/img"});
  ::umount2(at.c_str(), MNT_DETACH);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("/sys/"), std::string::npos) << r.out;
  EXPECT_EQ(sys.query("select count(*) from exectl_whlist where path like '/sys/%'",
                      std::string("/img") + kDbPath),
            std::vector<std::string>{"0"});
}

// The directories the database is made in are made as the package makes them: root's, and open
// to every reader; the database itself for root alone.
TEST(Image, TheDatabasesDirectoriesAreMadeReadableByAll) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  make_tree(sys, "/img");
  ASSERT_FALSE(sys.exists("/img/etc/halvo"));
  RunResult r = image(sys, {"/img"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const auto& [path, mode] : {std::pair<std::string, unsigned>{"/img/etc/halvo", 040755},
                                   {"/img/etc/halvo/db", 040755},
                                   {std::string("/img") + kDbPath, 0100600}}) {
    struct stat st;
    ASSERT_EQ(::lstat(sys.host(path).c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & (S_IFMT | 07777), mode) << path;
    EXPECT_EQ(st.st_uid, 0u) << path;
  }
}

// Makes the directories of `dir` (relative to `top`, however long) and in it the file `name`
// holding `bytes`, one component at a time: the whole path may be longer than a path the kernel
// takes at once.
void write_deep(const std::string& top, const std::string& dir, const std::string& name,
                const std::string& bytes) {
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  size_t pos = 0;
  while (pos < dir.size()) {
    size_t end = std::min(dir.find('/', pos), dir.size());
    std::string part = dir.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty()) continue;
    ::mkdirat(fd, part.c_str(), 0755);
    int sub = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(sub, 0) << part;
    fd = sub;
  }
  int file = ::openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  ::close(fd);
  ASSERT_GE(file, 0) << name;
  ASSERT_EQ(::write(file, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(file);
}

// A program whose path, with the root before it, fills a scan list's path buffer exactly has its
// row; one a byte longer is left out, and the summary says why.
TEST(Image, APathThatFillsAScanListsBufferHasItsRow) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  sys.put_program("/prog");
  std::string program = *testsupport::read_file(sys.host("/prog"));
  const std::string root = "/img";
  std::string dir = "/long";
  for (int i = 0; i < 20; ++i) dir.append("/").append(200, 'd');
  // "/img" and the path: 4095 bytes for the first, 4096 for the second.
  const std::string fits = std::string(4095 - root.size() - dir.size() - 1, 'x');
  const std::string over = fits + "x";
  ASSERT_EQ(root.size() + dir.size() + 1 + fits.size(), 4095u);
  sys.mkdir(root);
  for (const std::string& name : {fits, over}) write_deep(sys.host(root), dir, name, program);
  RunResult r = image(sys, {root});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sys.query("select path from exectl_whlist where path like '/long/%'", root + kDbPath),
            std::vector<std::string>{dir + "/" + fits});
  EXPECT_NE(r.out.find("/" + over + ": its path is too long for a scan list"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("/" + fits + ":"), std::string::npos) << r.out;
}

TEST(Image, JsonSummaryCountsRowsPerTable) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  REQUIRE_PYTHON();
  make_outside(sys);
  make_tree(sys, "/img");
  RunResult r = image(sys, {"--json", "--jobs", "3", "/img"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto count = [&](const char* table) {
    return sys.query(std::string("select count(*) from ") + table, std::string("/img") + kDbPath)
        .at(0);
  };
  EXPECT_EQ(testsupport::json_eval(r.out, "d['rows']['exectl_whlist']"), count("exectl_whlist"));
  EXPECT_EQ(testsupport::json_eval(r.out, "d['rows']['kmodpro_whlist']"), count("kmodpro_whlist"));
  EXPECT_EQ(testsupport::json_eval(r.out, "d['rows']['filepro_whlist']"), count("filepro_whlist"));
  EXPECT_EQ(testsupport::json_eval(r.out, "d['database']['state']"), "created");
  EXPECT_EQ(testsupport::json_eval(r.out, "[l['path'] for l in d['left_out']]"),
            "[\"/usr/bin/new\\nline\"]");
  EXPECT_EQ(testsupport::json_eval(r.out, "d['relabel_done'] and d['complete']"), "true");
}

// The summary counts every file and link labelled, and names what was left out in the order of
// its paths, whichever step left it out: first every label written fails, a link's as a file's.
TEST(Image, TheSummaryCountsTheLabelsAndListsWhatWasLeftOutByPath) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  REQUIRE_PYTHON();
  make_outside(sys);
  make_tree(sys, "/img");
  RunResult failed = image_filtered(sys,
                                    {BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 190, 1, 0),  // fsetxattr
                                     BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 189, 0, 1),  // lsetxattr
                                     BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSPC),
                                     BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)},
                                    {"--json", "/img"});
  if (failed.status == 125) GTEST_SKIP() << "needs seccomp on x86-64";
  EXPECT_EQ(failed.status, 1) << failed.out << failed.err;
  EXPECT_EQ(testsupport::json_eval(failed.out, "d['labelled']"), "0");
  // Links and files alike, each in its place.
  EXPECT_EQ(testsupport::json_eval(failed.out,
                                   "[l['path'] for l in d['left_out'] if l['path'].startswith("
                                   "'/usr/bin/') and not l['path'].startswith('/usr/bin/new')]"),
            "[\"/usr/bin/bad\\u00ff\\u00fe\", \"/usr/bin/data\", \"/usr/bin/inlink\", "
            "\"/usr/bin/named program\", \"/usr/bin/outlink\", \"/usr/bin/prog\", "
            "\"/usr/bin/script.sh\", \"/usr/bin/uplink\", \"/usr/bin/with blank\"]")
      << failed.out;

  // Once it can, every file and link is counted.
  RunResult r = image(sys, {"--json", "/img"});
  ASSERT_EQ(r.status, 0) << r.err;
  RunResult files =
      sys.run({"/bin/sh", "-c", "find /img \\( -type f -o -type l \\) -printf x | wc -c"});
  EXPECT_EQ(testsupport::json_eval(r.out, "d['labelled']") + "\n", files.out);
}

// Bytes, modes and labels of every entry below `host`, and the bytes of its database.
std::map<std::string, std::string> snapshot(const std::string& host) {
  std::map<std::string, std::string> all = labels(host);
  static std::map<std::string, std::string>* found;
  static size_t skip;
  found = &all;
  skip = host.size();
  ::nftw(
      host.c_str(),
      [](const char* path, const struct stat* st, int type, FTW*) {
        std::string entry = std::to_string(st->st_mode) + " " + std::to_string(st->st_size);
        if (type == FTW_F && S_ISREG(st->st_mode)) {
          entry.append(" ").append(testsupport::read_file(path).value_or("(unreadable)"));
        }
        (*found)[std::string(path + skip) + " [stat]"] = entry;
        return 0;
      },
      16, FTW_PHYS);
  return all;
}

TEST(Image, DryRunChangesNothing) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  make_outside(sys);
  make_tree(sys, "/img");
  sys.write("/img/etc/halvo/tmp/scan_1", "/usr/bin/prog\n");
  // Once without a database, once with one.
  for (bool with_db : {false, true}) {
    if (with_db) sys.make_db(std::string("/img") + kDbPath);
    auto before = snapshot(sys.host("/img"));
    RunResult r = image(sys, {"--dry-run", "/img"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(snapshot(sys.host("/img")), before);
    EXPECT_EQ(r.out.find("would create") != std::string::npos, !with_db) << r.out;
    EXPECT_NE(r.out.find("would take in and remove /etc/halvo/tmp/scan_1"), std::string::npos);
  }
}

TEST(Image, ADatabaseLinkOutOfTheRootIsRefused) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  make_tree(sys, "/img");
  sys.make_db("/outside.db");
  auto outside_db = sys.read(kDbPath);
  auto other_db = sys.read("/outside.db");
  for (const char* target : {kDbPath, "../../../../../outside.db"}) {
    sys.mkdir("/img/etc/halvo/db");
    ::unlink(sys.host(std::string("/img") + kDbPath).c_str());
    sys.symlink(target, std::string("/img") + kDbPath);
    RunResult r = image(sys, {"/img"});
    EXPECT_EQ(r.status, 2) << target;
    EXPECT_NE(r.err.find("leads out of /img: refused"), std::string::npos) << r.err;
    EXPECT_EQ(sys.read(kDbPath), outside_db);
    EXPECT_EQ(sys.read("/outside.db"), other_db);
    EXPECT_EQ(sys.label("/img/usr/bin/prog"), std::nullopt);
  }
}

// An empty dpkg database in `root`, and the directory /proc is mounted on.
void with_dpkg(const InitSystem& sys, const std::string& root) {
  for (const char* d : {"/var/lib/dpkg/info", "/var/lib/dpkg/updates", "/var/lib/dpkg/triggers",
                        "/var/log", "/etc/halvo/tmp", "/var/lib/halvo-utils", "/proc"}) {
    sys.mkdir(root + d);
  }
  sys.write(root + "/var/lib/dpkg/status", "");
  sys.write(root + "/var/lib/dpkg/available", "");
}

// A dry run over a root with a dpkg database leaves the hook's directories as they are, and the
// number of files it would digest is the number the run then digests.
TEST(Image, ADryRunLeavesTheHooksDirectoriesAndCountsWhatTheRunDigests) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  REQUIRE_PYTHON();
  make_outside(sys);
  make_tree(sys, "/img");
  with_dpkg(sys, "/img");
  sys.run({"/bin/rm", "-rf", "/img/var/lib/halvo-utils"});
  auto before = snapshot(sys.host("/img"));
  RunResult dry = image(sys, {"--dry-run", "/img"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(snapshot(sys.host("/img")), before);
  EXPECT_FALSE(sys.exists("/img/var/lib/halvo-utils"));
  RunResult r = image(sys, {"--json", "/img"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string digested = testsupport::json_eval(r.out, "d['digested']");
  EXPECT_NE(dry.out.find("digest and load " + digested + " programs"), std::string::npos)
      << dry.out << "digested: " << digested;
}

// The hook's state as an earlier run left it in `root`: an index of one package.
void with_old_hook_state(const InitSystem& sys, const std::string& root) {
  sys.mkdir(root + "/var/lib/halvo-utils/dpkg");
  sys.write(root + "/var/lib/halvo-utils/dpkg/index", "old 1\n");
}

// The hook's index in `root`, nullopt when there is none.
std::optional<std::string> hook_index(const InitSystem& sys, const std::string& root) {
  return testsupport::read_file(sys.host(root + "/var/lib/halvo-utils/dpkg/index"));
}

// System call numbers on x86-64 at which a run is killed, each at a step of its own.
struct KillPoint {
  const char* step;
  uint32_t syscall;
};
constexpr KillPoint kKillPoints[] = {
    {"before the database is in place", 316},    // renameat2
    {"while labelling", 190},                    // fsetxattr
    {"as the hook's child is started", 56},      // clone of fork (threads use clone3)
    {"before the hook's state is kept", 44},     // sendto
    {"before the scan inputs are removed", 73},  // flock
};

TEST(Image, AKilledRunIsCompletedByTheNext) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  make_outside(sys);
  make_tree(sys, "/ref");
  with_dpkg(sys, "/ref");
  sys.write("/ref/etc/halvo/tmp/scan_1", "/usr/bin/prog\n");
  ASSERT_EQ(image(sys, {"/ref"}).status, 0);
  auto want_labels = labels(sys.host("/ref"));
  auto want_rows = rows(sys, std::string("/ref") + kDbPath);
  for (const KillPoint& kill : kKillPoints) {
    SCOPED_TRACE(kill.step);
    sys.run({"/bin/rm", "-rf", "/img"});
    make_tree(sys, "/img");
    with_dpkg(sys, "/img");
    sys.write("/img/etc/halvo/tmp/scan_1", "/usr/bin/prog\n");
    RunResult killed = image_filtered(sys, kill_at(kill.syscall), {"/img"});
    if (killed.status == 125) GTEST_SKIP() << "needs seccomp on x86-64";
    // The run died by the kill (its status is 255 from run_filtered's -1).
    ASSERT_EQ(killed.status, 255) << killed.err;
    RunResult r = image(sys, {"/img"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(labels(sys.host("/img")), want_labels);
    EXPECT_EQ(rows(sys, std::string("/img") + kDbPath), want_rows);
    EXPECT_FALSE(sys.exists("/img/etc/halvo/tmp/scan_1"));
  }
}

// The hook's new state is kept only once the rows are in: a run that dies before leaves the
// state the hook had, and the next run records it anew.
constexpr KillPoint kBeforeKeptPoints[] = {
    // The first thread started: the parent is gone before the child reports.
    {"as the hook's child records the state", 435},  // clone3
    {"before the hook's state is kept", 44},         // sendto
};

TEST(Image, ARunThatDiesBeforeItsRowsAreInLeavesTheHooksOldState) {
  for (const KillPoint& point : kBeforeKeptPoints) {
    SCOPED_TRACE(point.step);
    InitSystem sys;
    REQUIRE_SYSTEM(sys);
    make_tree(sys, "/img");
    with_dpkg(sys, "/img");
    with_old_hook_state(sys, "/img");
    RunResult killed = image_filtered(sys, kill_at(point.syscall), {"/img"});
    if (killed.status == 125) GTEST_SKIP() << "needs seccomp on x86-64";
    ASSERT_EQ(killed.status, 255) << killed.out << killed.err;
    // The child, left alone, puts the old state back.
    for (int i = 0; i < 1000 && sys.exists("/img/var/lib/halvo-utils/dpkg.image-old"); ++i) {
      ::usleep(10000);
    }
    EXPECT_FALSE(sys.exists("/img/var/lib/halvo-utils/dpkg.image-old"));
    EXPECT_EQ(hook_index(sys, "/img"), "old 1\n");
    EXPECT_NE(sys.query("select relabel from relabel_status", std::string("/img") + kDbPath),
              std::vector<std::string>{"1"});

    RunResult r = image(sys, {"/img"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(hook_index(sys, "/img"), "");
    EXPECT_FALSE(sys.exists("/img/var/lib/halvo-utils/dpkg.image-old"));
  }
}

// The directory of the hook's state is walked last, and what is there keeps its own path: a
// script beside the state has its row as it is named in the root.
TEST(Image, AProgramBesideTheHooksStateHasItsRowUnderItsPath) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  with_dpkg(sys, "/img");
  sys.put_script("/img/var/lib/halvo-utils/helper.sh");
  RunResult r = image(sys, {"/img"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(sys.query("select path from exectl_whlist", std::string("/img") + kDbPath),
            std::vector<std::string>{"/var/lib/halvo-utils/helper.sh"});
  EXPECT_EQ(sys.label("/img/var/lib/halvo-utils/helper.sh"), "none:none:original");
}

// A run whose rows cannot be loaded, its database being no database, ends with the hook's old
// state in place.
TEST(Image, ARunWhoseRowsCannotBeLoadedLeavesTheHooksOldState) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  make_tree(sys, "/img");
  with_dpkg(sys, "/img");
  with_old_hook_state(sys, "/img");
  sys.write(std::string("/img") + kDbPath, std::string(4096, 'x'), 0600);
  RunResult r = image(sys, {"/img"});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_FALSE(sys.exists("/img/var/lib/halvo-utils/dpkg.image-old"));
  EXPECT_EQ(hook_index(sys, "/img"), "old 1\n");
}

// The old state a killed child left aside is dropped, and the state recorded anew.
TEST(Image, AnOldStateLeftAsideByAKilledRunIsDropped) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  make_tree(sys, "/img");
  with_dpkg(sys, "/img");
  sys.mkdir("/img/var/lib/halvo-utils/dpkg.image-old");
  sys.write("/img/var/lib/halvo-utils/dpkg.image-old/index", "older 1\n");
  with_old_hook_state(sys, "/img");
  RunResult r = image(sys, {"/img"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(hook_index(sys, "/img"), "");
  EXPECT_FALSE(sys.exists("/img/var/lib/halvo-utils/dpkg.image-old"));
}

// A file that cannot be labelled leaves the run incomplete, and the next run completes it.
TEST(Image, AFileThatCouldNotBeLabelledLeavesTheRunIncomplete) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  make_tree(sys, "/img");
  with_dpkg(sys, "/img");
  // Every label written through a file's handle fails, as on a file system out of space.
  RunResult failed = image_filtered(sys,
                                    {BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 190, 0, 1),  // fsetxattr
                                     BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSPC),
                                     BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)},
                                    {"/img"});
  if (failed.status == 125) GTEST_SKIP() << "needs seccomp on x86-64";
  EXPECT_EQ(failed.status, 1) << failed.out << failed.err;
  EXPECT_NE(failed.out.find("cannot be labelled"), std::string::npos) << failed.out;
  EXPECT_NE(sys.query("select relabel from relabel_status", std::string("/img") + kDbPath),
            std::vector<std::string>{"1"});
  RunResult r = image(sys, {"/img"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(sys.query("select relabel from relabel_status", std::string("/img") + kDbPath),
            std::vector<std::string>{"1"});
  EXPECT_EQ(sys.label("/img/usr/bin/script.sh"), "none:none:original");
}

// The scan inputs waiting in the root, a file and a link alike, are taken in and removed.
TEST(Image, ScanInputsThatAreLinksAreTakenInToo) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  make_outside(sys);
  make_tree(sys, "/img");
  with_dpkg(sys, "/img");
  sys.write("/img/etc/halvo/tmp/scan_0001", "/usr/bin/prog\n");
  sys.symlink("/usr/bin/prog", "/img/etc/halvo/tmp/scan_0002");
  sys.write("/img/etc/halvo/tmp/other", "kept\n");
  RunResult r = image(sys, {"/img"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sys.run({"/bin/sh", "-c", "ls -A /img/etc/halvo/tmp"}).out, "other\n");
  EXPECT_NE(r.out.find("scan inputs:   2 taken in"), std::string::npos) << r.out;
}

// When the dpkg hook's state cannot be recorded, the run says it is incomplete and leaves the
// relabel status as it was; the next run, once it can, completes it.
TEST(Image, TheRelabelStatusIsDoneOnlyOnceTheHooksStateIsRecorded) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  make_outside(sys);
  make_tree(sys, "/img");
  with_dpkg(sys, "/img");
  sys.run({"/bin/rm", "-rf", "/img/var/lib/halvo-utils"});
  // A file where the hook's directories go.
  sys.write("/img/var/lib/halvo-utils", "");
  RunResult r = image(sys, {"/img"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("relabel:       not done"), std::string::npos) << r.out;
  EXPECT_EQ(sys.query("select relabel from relabel_status", std::string("/img") + kDbPath),
            std::vector<std::string>{"0"});
  ::unlink(sys.host("/img/var/lib/halvo-utils").c_str());
  r = image(sys, {"/img"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(sys.query("select relabel from relabel_status", std::string("/img") + kDbPath),
            std::vector<std::string>{"1"});
  EXPECT_TRUE(sys.exists("/img/var/lib/halvo-utils/dpkg/index"));
}

TEST(Image, ProcLentToTheRootForTheHooksRunIsNotLeftBehind) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  make_tree(sys, "/img");
  with_dpkg(sys, "/img");
  // The root on a mount that passes new mounts on to other namespaces, as most machines' "/"
  // does: a /proc mounted in it for the hook's run must not show up in this test's namespace.
  std::string img = sys.host("/img");
  ASSERT_EQ(::mount(img.c_str(), img.c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0);
  ASSERT_EQ(::mount(nullptr, img.c_str(), nullptr, MS_SHARED, nullptr), 0);
  RunResult r = image(sys, {"/img"});
  struct statfs fs;
  bool proc_left =
      ::statfs(sys.host("/img/proc").c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
  if (proc_left) ::umount2(sys.host("/img/proc").c_str(), MNT_DETACH);
  ::umount2(img.c_str(), MNT_DETACH);
  EXPECT_FALSE(proc_left);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(sys.exists("/img/var/lib/halvo-utils/dpkg/index"));
}

// Builds a package `name` whose one file is the program /usr/bin/`name`; its path on the host.
std::string build_package(const testsupport::TempDir& dir, const std::string& name) {
  std::string tree = dir / name;
  testsupport::write_file(tree + "/DEBIAN/control",
                          "Package: " + name +
                              "\nVersion: 1\nArchitecture: all\nMaintainer: halvo-utils tests "
                              "<tests@localhost>\nDescription: a program\n");
  testsupport::write_file(tree + "/usr/bin/" + name,
                          testsupport::read_file("/usr/bin/true").value_or("") + name, 0755);
  std::string deb = dir / (name + ".deb");
  if (sh("dpkg-deb --root-owner-group --build " + tree + " " + deb + " >/dev/null") != 0) return {};
  return deb;
}

// The dpkg hook's run in the root `root` now: sync_packages with its default paths, chrooted
// there as the hook runs in an image being built. Its output is "FIRST_RUN CHANGED REMOVED
// DIVERTED SCAN_INPUT".
RunResult hook_in(const InitSystem& sys, const std::string& root) {
  return sys.run_fn([&] {
    // The hook runs with the root's /proc mounted, as a builder's hooks have it.
    if (::unshare(CLONE_NEWNS) != 0 || ::chroot(root.c_str()) != 0 || ::chdir("/") != 0 ||
        ::mount("proc", "/proc", "proc", 0, nullptr) != 0) {
      return 3;
    }
    // As the hook's program makes it before it syncs.
    ::mkdir("/var/lib/halvo-utils/dpkg", 0700);
    pkghook::SyncResult r;
    if (!pkghook::sync_packages(pkghook::SyncPaths{}, r)) return 1;
    std::printf("%d %zu %zu %zu %s\n", r.first_run ? 1 : 0, r.changed.size(), r.removed.size(),
                r.diverted.size(), r.scan_input.c_str());
    return 0;
  });
}

TEST(Image, TheDpkgHookFindsNothingToHandOverAfterwards) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  if (::access("/usr/bin/dpkg", X_OK) != 0 || ::access("/usr/bin/dpkg-deb", X_OK) != 0) {
    GTEST_SKIP() << "dpkg is not installed";
  }
  const std::string root = "/img";
  with_dpkg(sys, root);
  sys.make_db(root + kDbPath);
  sys.query("update relabel_status set relabel=1", root + kDbPath);
  testsupport::TempDir debs;
  auto install = [&](const std::string& name) {
    std::string deb = build_package(debs, name);
    ASSERT_FALSE(deb.empty());
    sys.write("/pkgs/" + name + ".deb", *testsupport::read_file(deb));
    RunResult r =
        sys.run({"/bin/sh", "-c",
                 "dpkg --root=" + root + " --log=/dev/null -i /pkgs/" + name + ".deb 2>&1"});
    ASSERT_EQ(r.status, 0) << r.out;
  };
  // While the image is built: a package, the hook's first run (it records), another package
  // and the hook's run after it, which hands that package's file over as a scan input.
  install("first");
  RunResult run = hook_in(sys, root);
  ASSERT_EQ(run.status, 0) << run.err;
  install("second");
  run = hook_in(sys, root);
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_NE(run.out.find("/etc/halvo/tmp/scan_"), std::string::npos) << run.out;
  ASSERT_EQ(sys.query("select relabel from relabel_status", root + kDbPath),
            std::vector<std::string>{"7"});

  RunResult r = image(sys, {root});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("packages:      2 recorded"), std::string::npos) << r.out;
  EXPECT_EQ(sys.run({"/bin/sh", "-c", "ls -A " + root + "/etc/halvo/tmp"}).out, "");
  EXPECT_EQ(sys.query("select relabel from relabel_status", root + kDbPath),
            std::vector<std::string>{"1"});
  EXPECT_EQ(sys.query("select type,exectl from exectl_whlist where path in "
                      "('/usr/bin/first','/usr/bin/second')",
                      root + kDbPath),
            (std::vector<std::string>{"program|original", "program|original"}));
  EXPECT_FALSE(sys.exists(root + "/var/lib/halvo-utils/dpkg.image-old"));
  // The hook's state, recorded while the other files were labelled, is labelled as they are.
  RunResult state = sys.run({"/bin/sh", "-c", "find " + root + "/var/lib/halvo-utils -type f"});
  ASSERT_NE(state.out.find("/dpkg/index\n"), std::string::npos) << state.out;
  std::istringstream files(state.out);
  for (std::string file; std::getline(files, file);) {
    EXPECT_EQ(sys.label(file), "none:none:original") << file;
  }

  // The first package update after it: the hook has its state, and nothing changed since.
  run = hook_in(sys, root);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "0 0 0 0 \n");
  EXPECT_EQ(sys.run({"/bin/sh", "-c", "ls -A " + root + "/etc/halvo/tmp"}).out, "");
}

}  // namespace
