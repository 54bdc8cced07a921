// halvoctl trust as an administrator runs it: the built program, as root, in a sandboxed system
// with a real whitelist database and real labels, adding files no package ships and removing
// rows; the kernel hook that runs it after DKMS. What is checked is what lands: rows, labels and
// the database's bytes.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

#include "tests/ctl/ctl_support.hpp"
#include "tests/support/compressed.hpp"
#include "tests/support/elf.hpp"
#include "util/path_text.hpp"

namespace testsupport {
namespace {

// Every row of the three tables that name files, as table letter|path|hash|type|value.
std::vector<std::string> all_rows(const InitSystem& sys, const std::string& db = kDbPath) {
  return sys.query(
      "select 'e',path,hash,type,exectl from exectl_whlist union all "
      "select 'k',path,hash,type,exectl from kmodpro_whlist union all "
      "select 'p',path,hash,type,filepro from filepro_whlist order by 1,2",
      db);
}

std::string row(char table, const std::string& path, const std::string& hash,
                const std::string& type, const std::string& value) {
  return std::string(1, table) + "|" + path + "|" + hash + "|" + type + "|" + value;
}

// The row a file of the sandbox gets: its bytes digested with its path.
std::string row_of(const InitSystem& sys, char table, const std::string& path,
                   const std::string& type, const std::string& value) {
  return row(table, path, sm3_hex(*sys.read(path), path), type, value);
}

std::string label_of(const InitSystem& sys, std::string_view path) {
  return sys.label(path).value_or("(none)");
}

// Owner, mode and every attribute of each file, and the database's bytes: what "nothing changed"
// means.
struct Snapshot {
  std::vector<std::optional<FileMeta>> metas;
  std::optional<std::string> db;
  bool operator==(const Snapshot&) const = default;
};
Snapshot snapshot(const InitSystem& sys, const std::vector<std::string>& paths) {
  Snapshot s;
  for (const std::string& p : paths) s.metas.push_back(file_meta(sys.host(p)));
  s.db = read_file(sys.host(kDbPath));
  return s;
}

TEST(TrustAdd, EachTypeGoesToItsTableLabelledWhereItHadNoExectlValue) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  sys.put_program("/opt/app/prog");
  sys.put_library("/opt/app/lib.so");
  sys.set_label("/opt/app/lib.so", "secadm:readonly:unknown");
  sys.put_script("/opt/app/run.sh");
  sys.set_label("/opt/app/run.sh", "none:none:trusted");
  sys.put_kmodule("/opt/mod/drv.ko");
  RunResult r = ctl(sys, {"trust", "add", "/opt/app/prog", "/opt/app/lib.so", "/opt/app/run.sh",
                          "/opt/mod/drv.ko"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "added    /opt/app/prog  (program, exectl_whlist, original)\n"
            "added    /opt/app/lib.so  (library, exectl_whlist, original)\n"
            "added    /opt/app/run.sh  (script, exectl_whlist, trusted)\n"
            "added    /opt/mod/drv.ko  (kmodule, kmodpro_whlist, original)\n"
            "4 added, 0 updated, 0 refused\n");
  // Unlabelled: as --set-xattr labels it. Labelled without an exectl value: that field alone.
  // With one: kept, and written into the row.
  EXPECT_EQ(label_of(sys, "/opt/app/prog"), "none:none:original");
  EXPECT_EQ(label_of(sys, "/opt/app/lib.so"), "secadm:readonly:original");
  EXPECT_EQ(label_of(sys, "/opt/app/run.sh"), "none:none:trusted");
  EXPECT_EQ(label_of(sys, "/opt/mod/drv.ko"), "none:none:original");
  EXPECT_EQ(all_rows(sys), (std::vector<std::string>{
                               row_of(sys, 'e', "/opt/app/lib.so", "library", "original"),
                               row_of(sys, 'e', "/opt/app/prog", "program", "original"),
                               row_of(sys, 'e', "/opt/app/run.sh", "script", "trusted"),
                               row_of(sys, 'k', "/opt/mod/drv.ko", "kmodule", "original"),
                           }));

  // Rebuilt: the row is replaced, in the table of its new type, and the other table's goes.
  sys.put_program("/opt/app/prog", "rebuilt");
  insert_row(sys, "kmodpro_whlist", "/opt/app/lib.so", std::string(64, 'a'), "kmodule", "x");
  r = ctl(sys, {"trust", "add", "/opt/app/prog", "/opt/app/lib.so"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "updated  /opt/app/prog  (program, exectl_whlist, original)\n"
            "updated  /opt/app/lib.so  (library, exectl_whlist, original)\n"
            "0 added, 2 updated, 0 refused\n");
  EXPECT_EQ(all_rows(sys), (std::vector<std::string>{
                               row_of(sys, 'e', "/opt/app/lib.so", "library", "original"),
                               row_of(sys, 'e', "/opt/app/prog", "program", "original"),
                               row_of(sys, 'e', "/opt/app/run.sh", "script", "trusted"),
                               row_of(sys, 'k', "/opt/mod/drv.ko", "kmodule", "original"),
                           }));
  // What the module's rows say now matches the disk.
  RunResult v = ctl(sys, {"verify"});
  EXPECT_EQ(v.status, 0) << v.out;
}

TEST(TrustAdd, RefusalsSayWhyAndChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(const InitSystem&)> setup;
    std::string path;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"text", [](const InitSystem& s) { s.put_other("/opt/app/notes"); }, "/opt/app/notes",
       "not a program, library, script or kernel module"},
      {"link",
       [](const InitSystem& s) {
         s.put_program("/opt/app/prog");
         s.symlink("prog", "/opt/app/link");
       },
       "/opt/app/link", "a symbolic link (name the file it leads to)"},
      {"fifo",
       [](const InitSystem& s) {
         sh("mkdir -p " + s.host("/opt/app") + " && mkfifo " + s.host("/opt/app/fifo"));
       },
       "/opt/app/fifo", "a FIFO"},
      {"device",
       [](const InitSystem& s) {
         s.mkdir("/opt/app");
         sh("mknod " + s.host("/opt/app/null") + " c 1 3");
       },
       "/opt/app/null", "a device"},
      {"directory", [](const InitSystem& s) { s.put_program("/opt/app/prog"); }, "/opt/app",
       "a directory (add it with -r)"},
      {"owned by another user",
       [](const InitSystem& s) {
         s.put_program("/opt/app/prog");
         sh("chown 65534 " + s.host("/opt/app/prog"));
       },
       "/opt/app/prog", "not owned by root"},
      {"group-writable",
       [](const InitSystem& s) {
         s.put_program("/opt/app/prog");
         sh("chmod 0775 " + s.host("/opt/app/prog"));
       },
       "/opt/app/prog", "writable by its group or by others"},
      {"in a writable directory",
       [](const InitSystem& s) {
         s.put_program("/opt/app/prog");
         sh("chmod 0777 " + s.host("/opt/app"));
       },
       "/opt/app/prog", "below a directory that a user other than root can write (/opt/app)"},
      {"in a directory only others can write",
       [](const InitSystem& s) {
         s.put_program("/opt/app/prog");
         sh("chmod 0757 " + s.host("/opt/app"));
       },
       "/opt/app/prog", "below a directory that a user other than root can write (/opt/app)"},
      {"below a directory others can write but not read",
       [](const InitSystem& s) {
         s.put_program("/opt/app/bin/prog");
         sh("chmod 0703 " + s.host("/opt"));
       },
       "/opt/app/bin/prog", "below a directory that a user other than root can write (/opt)"},
      {"writable by others alone",
       [](const InitSystem& s) {
         s.put_program("/opt/app/prog");
         sh("chmod 0757 " + s.host("/opt/app/prog"));
       },
       "/opt/app/prog", "writable by its group or by others"},
      {"below a group-writable directory",
       [](const InitSystem& s) {
         s.put_program("/opt/app/bin/prog");
         sh("chmod 0775 " + s.host("/opt"));
       },
       "/opt/app/bin/prog", "below a directory that a user other than root can write (/opt)"},
      {"through a link into a user's directory",
       [](const InitSystem& s) {
         s.put_program("/home/user/prog");
         sh("chown 65534 " + s.host("/home/user"));
         s.symlink("/home/user", "/opt/user");
       },
       "/opt/user/prog", "below a directory that a user other than root can write (/home/user)"},
      {"through a link in a user's directory",
       [](const InitSystem& s) {
         s.put_program("/opt/app/prog");
         s.mkdir("/home/user");
         sh("chown 65534 " + s.host("/home/user"));
         s.symlink("/opt/app", "/home/user/app");
       },
       "/home/user/app/prog", "a link on its way can be changed by a user other than root"},
      {"relative", [](const InitSystem& s) { s.put_program("/opt/app/prog"); }, "opt/app/prog",
       "not an absolute path"},
      {"parent directory", [](const InitSystem& s) { s.put_program("/opt/app/prog"); },
       "/opt/x/../app/prog", "names a parent directory (..)"},
      {"missing", [](const InitSystem& s) { s.mkdir("/opt/app"); }, "/opt/app/none",
       "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InitSystem sys;
    REQUIRE_SYSTEM(sys);
    c.setup(sys);
    std::vector<std::string> files = {"/opt/app/prog", "/opt/app/notes", "/opt/app/link",
                                      "/opt/app/bin/prog", "/home/user/prog"};
    Snapshot before = snapshot(sys, files);
    RunResult r =
        sys.run({"/usr/bin/env", "LC_ALL=C", program("halvoctl"), "trust", "add", c.path});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    std::string shown = c.path.starts_with("/opt/user") ? "/home/user/prog" : c.path;
    EXPECT_EQ(r.out, "refused  " + shown + ": " + c.reason + "\n0 added, 0 updated, 1 refused\n");
    EXPECT_TRUE(snapshot(sys, files) == before) << "something changed";
    EXPECT_EQ(all_rows(sys), std::vector<std::string>{});
  }
}

// A file added again has its rows in the tables of what runs replaced; the row of the readonly
// table that its path has (the filepro field, which trust does not set) stays as it was.
TEST(TrustAdd, ReplacesOnlyTheExecutableRowsAndKeepsTheFileproRow) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  sys.put_program("/opt/app/prog");
  sys.set_label("/opt/app/prog", "none:readonly:original");
  const std::string old(64, 'a');
  insert_row(sys, "exectl_whlist", "/opt/app/prog", old, "program", "original");
  insert_row(sys, "kmodpro_whlist", "/opt/app/prog", old, "kmodule", "original");
  insert_row(sys, "filepro_whlist", "/opt/app/prog", old, "program", "readonly");
  RunResult r = ctl(sys, {"trust", "add", "/opt/app/prog"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "updated  /opt/app/prog  (program, exectl_whlist, original)\n"
            "0 added, 1 updated, 0 refused\n");
  EXPECT_EQ(all_rows(sys), (std::vector<std::string>{
                               row_of(sys, 'e', "/opt/app/prog", "program", "original"),
                               row('p', "/opt/app/prog", old, "program", "readonly"),
                           }));
  EXPECT_EQ(label_of(sys, "/opt/app/prog"), "none:readonly:original");
}

// A file directly in the root directory is recorded as "/name", on the running system as under
// a root.
TEST(TrustAdd, AFileInTheRootDirectoryIsRecordedAsSlashName) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  sys.put_program("/prog");
  RunResult r = ctl(sys, {"trust", "add", "/prog"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "added    /prog  (program, exectl_whlist, original)\n1 added, 0 updated, 0 refused\n");
  EXPECT_EQ(all_rows(sys),
            std::vector<std::string>{row_of(sys, 'e', "/prog", "program", "original")});

  const std::string t = "/mnt/t";
  sys.make_db(t + kDbPath);
  sys.put_script(t + "/run.sh");
  r = ctl(sys, {"trust", "add", "--root", t, "/run.sh"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(
      all_rows(sys, t + kDbPath),
      std::vector<std::string>{
          row('e', "/run.sh", sm3_hex(*sys.read(t + "/run.sh"), "/run.sh"), "script", "original")});
}

TEST(TrustAdd, ATreeWalkedThroughDescriptors) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  REQUIRE_PYTHON();
  sys.put_program("/opt/tree/bin/prog");
  sys.put_script("/opt/tree/bin/run.sh");
  sys.symlink("prog", "/opt/tree/bin/link");
  sys.put_library("/opt/tree/lib/libx.so");
  sys.put_other("/opt/tree/doc/readme");
  sys.put_kmodule("/opt/tree/mod/x.ko");
  sys.put_program("/opt/tree/shared/deep/prog");
  sh("chmod 0777 " + sys.host("/opt/tree/shared"));
  RunResult r = ctl(sys, {"trust", "add", "-r", "/opt/tree"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out,
            "added    /opt/tree/bin/prog  (program, exectl_whlist, original)\n"
            "added    /opt/tree/bin/run.sh  (script, exectl_whlist, original)\n"
            "added    /opt/tree/lib/libx.so  (library, exectl_whlist, original)\n"
            "added    /opt/tree/mod/x.ko  (kmodule, kmodpro_whlist, original)\n"
            "refused  /opt/tree/shared/deep/prog: below a directory that a user other than root "
            "can write (/opt/tree/shared)\n"
            "4 added, 0 updated, 1 refused, 2 skipped (not programs, libraries, scripts or kernel "
            "modules)\n");
  EXPECT_EQ(all_rows(sys), (std::vector<std::string>{
                               row_of(sys, 'e', "/opt/tree/bin/prog", "program", "original"),
                               row_of(sys, 'e', "/opt/tree/bin/run.sh", "script", "original"),
                               row_of(sys, 'e', "/opt/tree/lib/libx.so", "library", "original"),
                               row_of(sys, 'k', "/opt/tree/mod/x.ko", "kmodule", "original"),
                           }));
  EXPECT_EQ(label_of(sys, "/opt/tree/doc/readme"), "(none)");
  EXPECT_EQ(label_of(sys, "/opt/tree/shared/deep/prog"), "(none)");

  // Again, as JSON: every row is there already.
  r = ctl(sys, {"trust", "add", "--recursive", "/opt/tree", "--json"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(json_eval(r.out,
                      "[d['root'], d['dry_run'], d['added'], d['updated'], d['refused'], "
                      "d['skipped'], [f['status'] for f in d['files']]]"),
            R"(["/", false, 0, 4, 1, 2, ["updated", "updated", "updated", "updated", "refused"]])");
  EXPECT_EQ(json_eval(r.out, "d['files'][3]"),
            R"({"hash": ")" + sm3_hex(*sys.read("/opt/tree/mod/x.ko"), "/opt/tree/mod/x.ko") +
                R"(", "path": "/opt/tree/mod/x.ko", "reason": null, "status": "updated", )"
                R"("table": "kmodpro_whlist", "type": "kmodule", "value": "original"})");
  EXPECT_EQ(
      json_eval(r.out, "[d['files'][4][k] for k in ('reason','table','type','hash','value')]"),
      R"x(["below a directory that a user other than root can write (/opt/tree/shared)", )x"
      R"(null, null, null, null])");
}

// Modules as DKMS leaves them on a kernel that decompresses them itself: each compressed form
// is a kernel module, its row over the bytes as stored, and verify and why agree. A module's name
// on another compressor's content is no module.
TEST(TrustAdd, CompressedKernelModulesOfATree) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  const std::string dir = "/opt/updates/dkms";
  const std::string module = elf_file(ET_REL);
  std::vector<std::string> rows;
  for (const ModuleCompression& form : kModuleCompressions) {
    auto bytes = compressed(form.tool, module);
    if (!bytes) GTEST_SKIP() << "needs " << form.tool;
    std::string path = dir + "/m" + form.suffix;
    sys.write(path, *bytes);
    rows.push_back(row('k', path, sm3_hex(*bytes, path), "kmodule", "original"));
  }
  std::sort(rows.begin(), rows.end());
  sys.write(dir + "/wrong.ko.xz", *compressed("gzip", module));
  sys.write(dir + "/plain.ko.zst", module);

  RunResult r = ctl(sys, {"trust", "add", "-r", "/opt/updates"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "added    /opt/updates/dkms/m.ko.gz  (kmodule, kmodpro_whlist, original)\n"
            "added    /opt/updates/dkms/m.ko.xz  (kmodule, kmodpro_whlist, original)\n"
            "added    /opt/updates/dkms/m.ko.zst  (kmodule, kmodpro_whlist, original)\n"
            "3 added, 0 updated, 0 refused, 2 skipped (not programs, libraries, scripts or kernel "
            "modules)\n");
  EXPECT_EQ(all_rows(sys), rows);
  EXPECT_EQ(label_of(sys, dir + "/m.ko.xz"), "none:none:original");
  EXPECT_EQ(label_of(sys, dir + "/wrong.ko.xz"), "(none)");

  RunResult verify = ctl(sys, {"verify"});
  EXPECT_EQ(verify.out, "3 rows checked, 0 differ\n");
  EXPECT_EQ(verify.status, 0) << verify.err;
  RunResult why = ctl(sys, {"why", dir + "/m.ko.zst"});
  EXPECT_EQ(why.status, 0) << why.out << why.err;
  for (const char* line : {"file:           regular file, kmodule\n",
                           "  kmodpro_whlist  kmodule   original    matches\n",
                           "whitelisted:    yes, and every row matches\n"}) {
    EXPECT_NE(why.out.find(line), std::string::npos) << line << "\nin:\n" << why.out;
  }
}

TEST(TrustAdd, NamesWithBlanksNewlinesAndBytesThatAreNotUtf8) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  REQUIRE_PYTHON();
  const std::string path = "/opt/a b\n\xff/my prog";
  sys.put_program(path);
  RunResult r = ctl(sys, {"trust", "add", path});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "added    /opt/a b\\x0a\\xff/my prog  (program, exectl_whlist, original)\n"
            "1 added, 0 updated, 0 refused\n");
  std::string hex, lower_hex;
  for (unsigned char c : path) {
    char b[3];
    std::snprintf(b, sizeof b, "%02X", c);
    hex += b;
    std::snprintf(b, sizeof b, "%02x", c);
    lower_hex += b;
  }
  EXPECT_EQ(sys.query("select hex(path), hash from exectl_whlist"),
            std::vector<std::string>{hex + "|" + sm3_hex(*sys.read(path), path)});
  r = ctl(sys, {"trust", "add", "--json", path});
  EXPECT_EQ(json_eval(r.out, "[d['files'][0]['path_hex'], d['files'][0]['status']]"),
            "[\"" + lower_hex + "\", \"updated\"]");
}

TEST(TrustAdd, DryRunChangesNotAByte) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  sys.put_program("/opt/app/prog");
  sys.put_script("/opt/app/run.sh");
  sys.set_label("/opt/app/run.sh", "audadm:verify:unknown");
  sys.put_other("/opt/app/notes");
  insert_row(sys, "exectl_whlist", "/opt/app/run.sh", std::string(64, 'b'), "script", "script");
  std::vector<std::string> files = {"/opt/app/prog", "/opt/app/run.sh", "/opt/app/notes"};
  Snapshot before = snapshot(sys, files);
  RunResult dry = ctl(sys, {"trust", "add", "--dry-run", "-r", "/opt/app"});
  EXPECT_EQ(dry.status, 0) << dry.out << dry.err;
  EXPECT_EQ(dry.out,
            "added    /opt/app/prog  (program, exectl_whlist, original)\n"
            "updated  /opt/app/run.sh  (script, exectl_whlist, original)\n"
            "1 added, 1 updated, 0 refused, 1 skipped (not programs, libraries, scripts or kernel "
            "modules); dry run, nothing was changed\n");
  EXPECT_TRUE(snapshot(sys, files) == before) << "the dry run changed something";

  // The real run does what the dry run said.
  RunResult real = ctl(sys, {"trust", "add", "-r", "/opt/app"});
  EXPECT_EQ(real.status, 0);
  EXPECT_EQ(real.out.substr(0, real.out.rfind("skipped")),
            dry.out.substr(0, dry.out.rfind("skipped")));
  EXPECT_EQ(label_of(sys, "/opt/app/run.sh"), "audadm:verify:original");

  RunResult dry_remove = ctl(sys, {"trust", "remove", "--dry-run", "/opt/app/prog"});
  EXPECT_EQ(dry_remove.out,
            "removed  /opt/app/prog  (1 rows)\n1 rows removed; dry run, nothing was changed\n");
  Snapshot after = snapshot(sys, files);
  EXPECT_EQ(after.db, read_file(sys.host(kDbPath)));
  EXPECT_EQ(all_rows(sys).size(), 2u);
}

TEST(TrustAdd, UnderARootEverythingStaysInsideIt) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  const std::string t = "/mnt/t";
  sys.make_db(t + kDbPath);
  // A merged /usr in the target: its /lib is a link with an absolute target, which means the
  // target's own /usr/lib.
  sys.symlink("/usr/lib", t + "/lib");
  sys.put_kmodule(t + "/usr/lib/modules/6.1.0/updates/dkms/x.ko");
  // A link that climbs higher than the target's root leads to its root, not to the sandbox's.
  sys.put_program("/opt/app/prog");
  sys.symlink("../../../../../../opt/app", t + "/opt/climb");
  RunResult r = ctl(sys, {"trust", "add", "--root", t, "/lib/modules/6.1.0/updates/dkms/x.ko",
                          "/opt/climb/prog", "/../opt/app/prog"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out,
            "added    /usr/lib/modules/6.1.0/updates/dkms/x.ko  (kmodule, kmodpro_whlist, "
            "original)\n"
            "refused  /opt/climb/prog: No such file or directory\n"
            "refused  /../opt/app/prog: names a parent directory (..)\n"
            "1 added, 0 updated, 2 refused\n");
  const std::string in_target = "/usr/lib/modules/6.1.0/updates/dkms/x.ko";
  EXPECT_EQ(
      all_rows(sys, t + kDbPath),
      std::vector<std::string>{row('k', in_target, sm3_hex(*sys.read(t + in_target), in_target),
                                   "kmodule", "original")});
  EXPECT_EQ(label_of(sys, t + in_target), "none:none:original");
  EXPECT_EQ(all_rows(sys), std::vector<std::string>{});
  EXPECT_EQ(label_of(sys, "/opt/app/prog"), "(none)");
}

TEST(TrustRemove, RowsGoFromEveryTableAndFilesStay) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  REQUIRE_PYTHON();
  sys.put_program("/srv/local/bin/tool");
  sys.set_label("/srv/local/bin/tool", "none:readonly:original");
  sys.symlink("/srv/local/bin", "/opt/bin");
  const std::string h(64, 'c');
  insert_row(sys, "exectl_whlist", "/srv/local/bin/tool", h, "program", "original");
  insert_row(sys, "kmodpro_whlist", "/srv/local/bin/tool", h, "kmodule", "original");
  insert_row(sys, "filepro_whlist", "/srv/local/bin/tool", h, "program", "readonly");
  insert_row(sys, "exectl_whlist", "/srv/local/bin/other", h, "program", "original");
  Snapshot before = snapshot(sys, {"/srv/local/bin/tool"});
  // Named through a link: the row under the real path goes.
  RunResult r = ctl(sys, {"trust", "remove", "/opt/bin/tool", "/srv/local/bin/gone", "rel"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out,
            "removed  /srv/local/bin/tool  (3 rows)\n"
            "refused  /srv/local/bin/gone: no row names it\n"
            "refused  rel: not an absolute path\n"
            "3 rows removed\n");
  EXPECT_EQ(all_rows(sys),
            std::vector<std::string>{row('e', "/srv/local/bin/other", h, "program", "original")});
  EXPECT_TRUE(snapshot(sys, {"/srv/local/bin/tool"}).metas == before.metas);
  r = ctl(sys, {"trust", "remove", "--json", "/srv/local/bin/other", "/srv/local/bin/tool"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(json_eval(r.out, "[d['root'], d['dry_run'], d['removed'], d['paths']]"),
            R"(["/", false, 1, [{"path": "/srv/local/bin/other", "reason": null, "rows": 1}, )"
            R"({"path": "/srv/local/bin/tool", "reason": "no row names it", "rows": 0}]])");
  EXPECT_EQ(all_rows(sys), std::vector<std::string>{});
}

// A path is resolved as trust add resolves it: a link that a user other than root owns, or that
// lies in a directory such a user can change, is not followed, and the path is refused (that
// user could otherwise choose whose row goes). A row under a user's directory that holds no such
// link is removed by its path.
TEST(TrustRemove, PathsThroughLinksAUserCanChangeAreRefused) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  sys.put_program("/srv/local/bin/tool");
  sys.mkdir("/home/user/bin");
  sh("chown -R 65534 " + sys.host("/home/user"));
  sys.symlink("/srv/local/bin", "/home/user/root-link");
  // Root's directory in a user's: the user can rename it away, link and all.
  sys.mkdir("/home/user/roots");
  sys.symlink("/srv/local/bin", "/home/user/roots/link");
  sys.symlink("/srv/local/bin", "/opt/users-link");
  ASSERT_EQ(::lchown(sys.host("/opt/users-link").c_str(), kNobody, kNobody), 0);
  const std::string h(64, 'c');
  insert_row(sys, "exectl_whlist", "/srv/local/bin/tool", h, "program", "original");
  insert_row(sys, "exectl_whlist", "/home/user/bin/prog", h, "program", "original");
  RunResult r = ctl(sys, {"trust", "remove", "/home/user/root-link/tool", "/opt/users-link/tool",
                          "/home/user/roots/link/tool", "/home/user/bin/prog"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out,
            "refused  /home/user/root-link/tool: a link on its way can be changed by a user "
            "other than root\n"
            "refused  /opt/users-link/tool: a link on its way can be changed by a user other "
            "than root\n"
            "refused  /home/user/roots/link/tool: a link on its way can be changed by a user "
            "other than root\n"
            "removed  /home/user/bin/prog  (1 rows)\n"
            "1 rows removed\n");
  EXPECT_EQ(all_rows(sys),
            std::vector<std::string>{row('e', "/srv/local/bin/tool", h, "program", "original")});
}

// With -r the rows of every path below go too, and no row of a path that only begins alike.
TEST(TrustRemove, RecursiveTakesTheRowsBelowAPath) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  const std::string h(64, 'd');
  for (const char* path : {"/srv/m", "/srv/m/a.ko", "/srv/m/sub/b.ko", "/srv/mx/c.ko", "/srv/n"}) {
    insert_row(sys, "kmodpro_whlist", path, h, "kmodule", "original");
  }
  insert_row(sys, "filepro_whlist", "/srv/m/sub/r", h, "other", "readonly");
  sys.mkdir("/srv/m");
  RunResult dry = ctl(sys, {"trust", "remove", "-r", "--dry-run", "/srv/m"});
  EXPECT_EQ(dry.out, "removed  /srv/m  (4 rows)\n4 rows removed; dry run, nothing was changed\n");
  RunResult r = ctl(sys, {"trust", "remove", "-r", "/srv/m/"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(all_rows(sys),
            (std::vector<std::string>{row('k', "/srv/mx/c.ko", h, "kmodule", "original"),
                                      row('k', "/srv/n", h, "kmodule", "original")}));
}

// A database another program holds: locked past the busy timeout before anything was written,
// or kept from committing by a reader; either way no label and no row is left behind.
TEST(TrustAdd, ADatabaseThatStaysLockedLeavesEverythingAsItWas) {
  struct Case {
    const char* name;
    const char* hold;  // what the other connection runs and keeps open
    const char* message;
  };
  for (const Case& c : {Case{"writer", "begin immediate;", "cannot lock the whitelist database"},
                        Case{"reader", "begin; select count(*) from exectl_whlist;",
                             "cannot write the whitelist database"}}) {
    SCOPED_TRACE(c.name);
    InitSystem sys;
    REQUIRE_SYSTEM(sys);
    sys.put_program("/opt/app/prog");
    sys.put_script("/opt/app/run.sh");
    sys.set_label("/opt/app/run.sh", "secadm:none:unknown");
    Snapshot before = snapshot(sys, {"/opt/app/prog", "/opt/app/run.sh"});
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(sys.host(kDbPath).c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, c.hold, nullptr, nullptr, nullptr), SQLITE_OK);
    RunResult r = ctl(sys, {"trust", "add", "/opt/app/prog", "/opt/app/run.sh"});
    sqlite3_exec(other, "rollback;", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(snapshot(sys, {"/opt/app/prog", "/opt/app/run.sh"}) == before)
        << label_of(sys, "/opt/app/prog") << " " << label_of(sys, "/opt/app/run.sh");
  }
}

// Another root process replaces the file again and again while it is added: a row, when there is
// one, holds the type and digest of one whole version, never a mix, and never a version's digest
// with another's type.
TEST(TrustAdd, AFileReplacedWhileItIsAdded) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  const std::string path = "/opt/app/prog";
  sys.put_program(path, std::string(1 << 20, 'p'));
  sys.put_program("/opt/app/.a", std::string(1 << 20, 'p'));
  sys.put_script("/opt/app/.b");
  const std::string a = sm3_hex(*sys.read("/opt/app/.a"), path);
  const std::string b = sm3_hex(*sys.read("/opt/app/.b"), path);
  std::atomic<bool> stop{false};
  std::thread racer([&] {
    const std::string dir = sys.host("/opt/app");
    for (int i = 0; !stop; ++i) {
      std::string from = dir + (i % 2 ? "/.a" : "/.b");
      sh("cp -p " + from + " " + dir + "/.new && mv " + dir + "/.new " + dir + "/prog");
    }
  });
  int added = 0, refused = 0;
  for (int run = 0; run < 30; ++run) {
    RunResult r = ctl(sys, {"trust", "add", path});
    if (r.status == 0) ++added;
    if (r.status == 1) {
      ++refused;
      EXPECT_NE(r.out.find("changed while being added"), std::string::npos) << r.out;
    }
    EXPECT_NE(r.status, 2) << r.err;
    for (const std::string& got : all_rows(sys)) {
      EXPECT_TRUE(got == row('e', path, a, "program", "original") ||
                  got == row('e', path, b, "script", "original"))
          << got;
    }
  }
  stop = true;
  racer.join();
  EXPECT_GT(added, 0);
}

// The kernel package's hook after DKMS: the modules built for the new kernel are trusted; a
// module it must refuse is named, and the kernel's installation goes on.
TEST(KernelHook, TrustsTheModulesDkmsInstalledForTheNewKernel) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  // The sandbox's /lib is a link into its read-only /usr: a system whose /lib is a directory.
  ASSERT_EQ(sh("rm " + sys.host("/lib") + " && mkdir " + sys.host("/lib") + " && ln -s " +
               "/usr/lib/x86_64-linux-gnu " + sys.host("/lib/x86_64-linux-gnu")),
            0);
  const std::string updates = "/lib/modules/6.1.0-9-amd64/updates";
  sys.put_kmodule(updates + "/dkms/wifi.ko");
  sys.put_kmodule(updates + "/dkms/gpu.ko");
  sys.put_kmodule(updates + "/dkms/odd.ko");
  sh("chown 65534 " + sys.host(updates + "/dkms/odd.ko"));
  sys.put_kmodule("/lib/modules/6.1.0-9-amd64/kernel/net/shipped.ko");
  auto hook = [&](const std::string& version) {
    return sys.run({"/usr/bin/env", "PATH=" + util::dir_of(program("halvoctl")) + ":/usr/bin:/bin",
                    "/bin/sh", source_dir() + "/data/kernel/zz-halvo-utils", version,
                    "/boot/vmlinuz-" + version});
  };
  RunResult r = hook("6.1.0-9-amd64");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("refused  " + updates + "/dkms/odd.ko: not owned by root\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("not every module in " + updates + " is trusted"), std::string::npos)
      << r.err;
  EXPECT_EQ(all_rows(sys), (std::vector<std::string>{
                               row_of(sys, 'k', updates + "/dkms/gpu.ko", "kmodule", "original"),
                               row_of(sys, 'k', updates + "/dkms/wifi.ko", "kmodule", "original"),
                           }));
  EXPECT_EQ(label_of(sys, updates + "/dkms/wifi.ko"), "none:none:original");
  EXPECT_EQ(label_of(sys, "/lib/modules/6.1.0-9-amd64/kernel/net/shipped.ko"), "(none)");

  // A kernel without DKMS modules, and a call without a version: nothing to do.
  for (const std::string& version : {std::string("6.1.0-10-amd64"), std::string()}) {
    RunResult none = hook(version);
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out + none.err, "");
  }
}

// The kernel package's hook after a kernel's removal: the rows of its modules go, those of other
// kernels stay; a kernel without rows, and a call without a version, do nothing and say nothing.
TEST(KernelHook, RemovalTakesTheRowsOfTheKernelsModules) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  ASSERT_EQ(sh("rm " + sys.host("/lib") + " && mkdir " + sys.host("/lib") + " && ln -s " +
               "/usr/lib/x86_64-linux-gnu " + sys.host("/lib/x86_64-linux-gnu")),
            0);
  auto hook = [&](const std::string& file, const std::string& version) {
    return sys.run({"/usr/bin/env", "PATH=" + util::dir_of(program("halvoctl")) + ":/usr/bin:/bin",
                    "/bin/sh", source_dir() + "/data/kernel/" + file, version,
                    "/boot/vmlinuz-" + version});
  };
  for (const char* version : {"6.1.0-9-amd64", "6.1.0-10-amd64"}) {
    sys.put_kmodule(std::string("/lib/modules/") + version + "/updates/dkms/wifi.ko");
    ASSERT_EQ(hook("zz-halvo-utils", version).status, 0);
  }
  const std::string h(64, 'e');
  insert_row(sys, "kmodpro_whlist", "/lib/modules/6.1.0-9-amd64/kernel/net/shipped.ko", h,
             "kmodule", "original");
  insert_row(sys, "kmodpro_whlist", "/lib/modules/6.1.0-9-amd64x/extra.ko", h, "kmodule",
             "original");
  // The kernel package has removed the kernel's files by then.
  ASSERT_EQ(sh("rm -r " + sys.host("/lib/modules/6.1.0-9-amd64")), 0);
  RunResult r = hook("zz-halvo-utils.postrm", "6.1.0-9-amd64");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "removed  /lib/modules/6.1.0-9-amd64  (2 rows)\n2 rows removed\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(all_rows(sys),
            (std::vector<std::string>{
                row_of(sys, 'k', "/lib/modules/6.1.0-10-amd64/updates/dkms/wifi.ko", "kmodule",
                       "original"),
                row('k', "/lib/modules/6.1.0-9-amd64x/extra.ko", h, "kmodule", "original")}));
  // A version that is no name of its own (here leading to the other kernel's modules) names
  // nothing to remove.
  for (const std::string& version :
       {std::string("6.1.0-9-amd64"), std::string(), std::string("../modules/6.1.0-10-amd64")}) {
    RunResult none = hook("zz-halvo-utils.postrm", version);
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out + none.err, "");
  }
}

}  // namespace
}  // namespace testsupport
