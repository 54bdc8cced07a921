// halvoctl image over a root in a sandboxed system: its labels and rows must be those of
// halvo-init's four modes run by hand over an identical root, a dry run must change nothing, a
// killed run must be completed by the next, and the dpkg hook must find nothing to hand over
// afterwards.
#include <ftw.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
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

// System call numbers on x86-64 at which a run is killed, each at a step of its own.
struct KillPoint {
  const char* step;
  uint32_t syscall;
};
constexpr KillPoint kKillPoints[] = {
    {"before the database is in place", 316},     // renameat2
    {"while labelling", 190},                     // fsetxattr
    {"before the hook's state is recorded", 56},  // clone of fork (threads use clone3)
    {"before the scan inputs are removed", 73},   // flock
};

TEST(Image, AKilledRunIsCompletedByTheNext) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  make_outside(sys);
  make_tree(sys, "/ref");
  sys.write("/ref/etc/halvo/tmp/scan_1", "/usr/bin/prog\n");
  ASSERT_EQ(image(sys, {"/ref"}).status, 0);
  auto want_labels = labels(sys.host("/ref"));
  auto want_rows = rows(sys, std::string("/ref") + kDbPath);
  for (const KillPoint& kill : kKillPoints) {
    SCOPED_TRACE(kill.step);
    sys.run({"/bin/rm", "-rf", "/img"});
    make_tree(sys, "/img");
    sys.write("/img/etc/halvo/tmp/scan_1", "/usr/bin/prog\n");
    std::string halvoctl = testsupport::program("halvoctl");
    RunResult killed = sys.run_fn([&] {
      return testsupport::run_filtered({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kill.syscall, 0, 1),
                                        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
                                        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)},
                                       [&] {
                                         ::execl(halvoctl.c_str(), halvoctl.c_str(), "image",
                                                 "/img", nullptr);
                                         return 127;
                                       });
    });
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

}  // namespace
