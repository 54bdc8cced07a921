// The whitelist loaders and the scan list writer as halvo-init and the service call them, run
// chrooted in a sandboxed system with a real database and labelled files.
#include "whitelist/loaders.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "tests/support/full_disk.hpp"
#include "tests/support/init_system.hpp"
#include "tests/support/require_system.hpp"
#include "util/report.hpp"
#include "whitelist/scan_list.hpp"

namespace testsupport {
namespace {

using whitelist::LoadOptions;

// The options of the program that `service` names: the service's or halvo-init's.
LoadOptions options_of(bool service) {
  return service ? LoadOptions::for_service() : LoadOptions::for_halvo_init("");
}
using Rows = std::vector<std::string>;

Rows all_rows(const InitSystem& sys, std::string_view db = kDbPath) {
  Rows rows;
  for (const char* table : {"exectl_whlist", "kmodpro_whlist", "filepro_whlist"}) {
    for (const auto& row :
         sys.query(std::string("select '") + table + "',* from " + table + " order by path", db)) {
      rows.push_back(row);
    }
  }
  return rows;
}

TEST(DefaultLoader, LoadsEachWellFormedLineWithTheFilesExectl) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  sys.put_program("/opt/bin/a");
  sys.set_label("/opt/bin/a", "none:none:parent");
  sys.put_library("/opt/lib/b.so");
  sys.put_kmodule("/opt/mod/m.ko");
  sys.put_other("/opt/doc/t");
  sys.put_program("/opt/my");
  sys.write("/tmp/list",
            "d1 /opt/bin/a program\n"
            "d2 /opt/lib/b.so library extra fields\n"
            "\n"
            "d3 /opt/bin/a\n"
            "d4 /opt/my app/x program\n"
            "d5 /opt/mod/m.ko kmodule\n"
            "d6 /opt/doc/t other\n"
            "d7 /opt/bin/missing program\n"
            "d8  /opt/bin/a program");
  RunResult r = sys.run_fn([] {
    return whitelist::halvo_whlist_init_default(LoadOptions::for_halvo_init(""), "/tmp/list");
  });
  EXPECT_EQ(r.status, 0);
  // Rows whose files are not there (d4 names "/opt/my app/x", d8 " /opt/bin/a") are said to be
  // left out, even without diagnostics.
  EXPECT_EQ(r.err,
            "[halvo_whlist_init_default] /opt/my app/x: cannot read its label: No such file or "
            "directory\n"
            "[halvo_whlist_init_default] /opt/bin/missing: cannot read its label: No such file or "
            "directory\n"
            "[halvo_whlist_init_default]  /opt/bin/a: cannot read its label: No such file or "
            "directory\n");
  // d2 ends in no type name, so its first three fields count; d4 does not name /opt/my.
  EXPECT_EQ(all_rows(sys), (Rows{"exectl_whlist|/opt/bin/a|d1|program|parent",
                                 "exectl_whlist|/opt/lib/b.so|d2|library|unknown",
                                 "kmodpro_whlist|/opt/mod/m.ko|d5|kmodule|unknown"}));
}

// Extra fields and paths with blanks, as halvo-init and the service read them: a line that ends
// in a type name has its path between the first and the last blank, any other line is read by
// its first three fields.
TEST(DefaultLoader, SplitsLinesWithMoreThanThreeFields) {
  struct Case {
    const char* line;
    const char* row;  // nullptr: no row
  };
  const Case cases[] = {
      {"d1 /opt/bin/x program extra", "/opt/bin/x|d1|program"},
      {"d2 /opt/bin/x library a b", "/opt/bin/x|d2|library"},
      {"d3 /opt/my app/x program", "/opt/my app/x|d3|program"},
      {"d4 /opt/a  b script", "/opt/a  b|d4|script"},
      {"d5 /opt/my app/x program extra", nullptr},  // fields /opt/my, app/x
      {"d6 /opt/bin/x program link", nullptr},      // path "/opt/bin/x program"
  };
  for (bool service : {false, true}) {
    SCOPED_TRACE(service ? "service" : "halvo-init");
    InitSystem sys;
    REQUIRE_SYSTEM(sys);
    for (const char* f : {"/opt/bin/x", "/opt/my app/x", "/opt/a  b", "/opt/my"}) {
      sys.put_program(f);
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.line);
      sys.query("delete from exectl_whlist");
      sys.write("/tmp/list", std::string(c.line) + "\n");
      RunResult r = sys.run_fn([service] {
        return whitelist::halvo_whlist_init_default(options_of(service), "/tmp/list");
      });
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(sys.query("select path, hash, type from exectl_whlist"),
                c.row ? Rows{c.row} : Rows{});
    }
  }
}

TEST(DefaultLoader, ServiceReportsMalformedLinesAndFailures) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  sys.put_program("/opt/bin/a");
  sys.write("/tmp/list", "d1 /opt/bin/a\n\nd2 /opt/bin/a program\n");
  RunResult r = sys.run_fn([] {
    util::set_reporting({.diagnostics = true});  // as the service runs
    LoadOptions service = LoadOptions::for_service();
    if (whitelist::halvo_whlist_init_default(service, "/tmp/list") != 0) return 1;
    if (whitelist::halvo_whlist_init_default(service, "/tmp/none") != -1) return 2;
    ::unlink("/etc/halvo/db/whlist.db");
    if (whitelist::halvo_whlist_init_default(service, "/tmp/list") != SQLITE_CANTOPEN) return 3;
    return 0;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "[halvo_whlist_init_default] skip malformed line: expected 3 fields, got 2\n"
            "[halvo_whlist_init_default] skip malformed line: expected 3 fields, got 1\n"
            "[halvo_whlist_init_default] failed to open /tmp/none: No such file or directory\n"
            "[halvo_whlist_init_default] failed to open halvo db: No such file or directory\n");
}

TEST(DefaultLoader, RootMountPrefixIsCutAtItsFirstOccurrence) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  sys.make_db(std::string("/mnt") + kDbPath);
  sys.put_program("/mnt/opt/x");
  sys.put_program("/opt/y");
  sys.put_program("/data/mnt/opt/z");
  // The row names the target's /opt/z: its label is read there, not from the running system.
  sys.put_program("/mnt/opt/z");
  sys.set_label("/mnt/opt/z", "none:none:trusted");
  sys.write("/tmp/list",
            "h1 /mnt/opt/x program\n"
            "h2 /opt/y program\n"
            "h3 /data/mnt/opt/z program\n");
  RunResult r = sys.run_fn([] {
    whitelist::halvo_whlist_init_default(LoadOptions::for_halvo_init("/mnt"), "/tmp/list");
    return 0;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(
      all_rows(sys, "/mnt/etc/halvo/db/whlist.db"),
      (Rows{"exectl_whlist|/opt/x|h1|program|unknown", "exectl_whlist|/opt/z|h3|program|trusted"}));
  EXPECT_EQ(all_rows(sys), Rows{}) << "the running system's database was written";
}

// Labels are read on several threads while rows are inserted: a list of many batches loads as
// one thread reading it line by line would, the last row of a path winning and every
// malformed line reported in its place.
TEST(DefaultLoader, ManyRowsLoadInTheOrderOfTheList) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  constexpr int kFiles = 600, kRounds = 16;
  const char* values[] = {"trusted", "parent", "script", "unknown"};
  auto path_of = [](int i) {
    std::string path("/opt/d");
    path.append(std::to_string(i % 7)).append("/f").append(std::to_string(i));
    return path;
  };
  for (int i = 0; i < kFiles; ++i) {
    sys.put_program(path_of(i));
    sys.set_label(path_of(i), std::string("none:none:").append(values[i % 4]));
  }
  std::string list;
  Rows expected;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kFiles; ++i) {
      std::string digest("r");
      digest.append(std::to_string(round)).append("f").append(std::to_string(i));
      list.append(digest).append(" ").append(path_of(i)).append(" program\n");
      if (round == kRounds - 1) {
        std::string row("exectl_whlist|");
        row.append(path_of(i)).append("|").append(digest).append("|program|").append(values[i % 4]);
        expected.push_back(row);
      }
    }
    list.append("short line\n");
  }
  list.append("rx /opt/missing program\n");
  sys.write("/tmp/list", list);
  RunResult r = sys.run_fn([] {
    util::set_reporting({.diagnostics = true});  // as the service runs
    return whitelist::halvo_whlist_init_default(LoadOptions::for_service(), "/tmp/list");
  });
  EXPECT_EQ(r.status, 0) << r.err;
  std::sort(expected.begin(), expected.end());
  Rows rows = all_rows(sys);
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, expected);
  std::string messages;
  for (int round = 0; round < kRounds; ++round) {
    messages.append("[halvo_whlist_init_default] skip malformed line: expected 3 fields, got 2\n");
  }
  messages.append(
      "[halvo_whlist_init_default] /opt/missing: cannot read its label: No such file or "
      "directory\n");
  EXPECT_EQ(r.err, messages);
}

TEST(Loaders, AFailedRowIsReportedAndTheOtherRowsAreKept) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  sys.query(
      "create trigger refuse before insert on exectl_whlist when new.path = '/opt/bin/b' "
      "begin select raise(abort, 'refused'); end");
  for (const char* f : {"/opt/bin/a", "/opt/bin/b", "/opt/bin/c"}) sys.put_program(f);
  sys.write("/tmp/list", "h1 /opt/bin/a program\nh2 /opt/bin/b program\nh3 /opt/bin/c program\n");
  sys.list("parent_list", {"/opt/bin/a", "/opt/bin/b", "/opt/bin/c"});
  RunResult r = sys.run_fn([] {
    util::set_reporting({.diagnostics = true});  // as the service runs
    LoadOptions service = LoadOptions::for_service();
    int a = whitelist::halvo_whlist_init_default(service, "/tmp/list");
    int b = whitelist::halvo_whlist_init_special_list(
        service, "/usr/share/halvo-utils/data/parent_list", label::label_read_exectl);
    return a == 0 && b == 0 ? 0 : 1;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "[_whlist_insert] failed to insert into exectl_whlist: refused\n"
            "[_whlist_insert] failed to insert into exectl_whlist: refused\n");
  EXPECT_EQ(sys.query("select path from exectl_whlist order by path"),
            (Rows{"/opt/bin/a", "/opt/bin/c"}));
}

TEST(SpecialListLoader, LoadsFilesAndDirectoryListingsOfExecutableTypes) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  sys.put_program("/opt/bin/p");
  sys.set_label("/opt/bin/p", "none:none:parent");
  sys.put_script("/opt/dir/s");
  sys.put_other("/opt/dir/o");
  sys.put_kmodule("/opt/dir/sub/k.ko");
  sys.symlink("/opt/bin/p", "/opt/bin/l");
  sys.list("parent_list", {"/opt/bin/p", "", "/opt/dir", "/opt/bin/l", "/opt/bin/missing"});
  RunResult r = sys.run_fn([] {
    whitelist::halvo_whlist_init_special_list(LoadOptions::for_halvo_init(""),
                                              "/usr/share/halvo-utils/data/parent_list",
                                              label::label_read_exectl);
    return 0;
  });
  EXPECT_EQ(r.status, 0);
  std::string elf = *sys.read("/opt/bin/p"), sh = *sys.read("/opt/dir/s"),
              ko = *sys.read("/opt/dir/sub/k.ko");
  EXPECT_EQ(all_rows(sys),
            (Rows{"exectl_whlist|/opt/bin/p|" + sm3_hex(elf, "/opt/bin/p") + "|program|parent",
                  "exectl_whlist|/opt/dir/s|" + sm3_hex(sh, "/opt/dir/s") + "|script|unknown",
                  "kmodpro_whlist|/opt/dir/sub/k.ko|" + sm3_hex(ko, "/opt/dir/sub/k.ko") +
                      "|kmodule|unknown"}));
}

TEST(SpecialListLoader, ReadonlyListLoadsEveryTypeForHalvoInitOnly) {
  for (bool service : {false, true}) {
    InitSystem sys;
    REQUIRE_SYSTEM(sys);
    sys.put_other("/opt/etc/conf");
    sys.set_label("/opt/etc/conf", "none:readonly:unknown");
    sys.put_program("/opt/bin/v");
    sys.set_label("/opt/bin/v", "none:verify:unknown");
    sys.list("readonly_list", {"/opt/etc/conf", "/opt/bin/v"});
    RunResult r = sys.run_fn([service] {
      whitelist::halvo_whlist_init_special_list(options_of(service),
                                                "/usr/share/halvo-utils/data/readonly_list",
                                                label::label_read_filepro);
      return 0;
    });
    EXPECT_EQ(r.status, 0);
    std::string conf = *sys.read("/opt/etc/conf"), v = *sys.read("/opt/bin/v");
    Rows expected{"exectl_whlist|/opt/bin/v|" + sm3_hex(v, "/opt/bin/v") + "|program|verify"};
    if (!service) {
      expected.push_back("filepro_whlist|/opt/etc/conf|" + sm3_hex(conf, "/opt/etc/conf") +
                         "|other|readonly");
    }
    EXPECT_EQ(all_rows(sys), expected) << (service ? "service" : "halvo-init");
  }
}

TEST(SpecialListLoader, UnderRootMountPrefixRecordsTheTargetSystemsPaths) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  sys.make_db(std::string("/mnt") + kDbPath);
  sys.put_program("/mnt/opt/bin/p");
  sys.put_script("/mnt/opt/dir/s");
  sys.put_program("/opt/bin/p");  // the running system's file of the same name
  // The running system's list is loaded, not the target's copy.
  sys.list("trust_list", {"/opt/bin/p", "/opt/dir"});
  sys.list("trust_list", {"/opt/other"}, "/mnt");
  RunResult r = sys.run_fn([] {
    whitelist::halvo_whlist_init_special_list(LoadOptions::for_halvo_init("/mnt"),
                                              "/usr/share/halvo-utils/data/trust_list",
                                              label::label_read_exectl);
    return 0;
  });
  EXPECT_EQ(r.status, 0);
  std::string p = *sys.read("/mnt/opt/bin/p"), s = *sys.read("/mnt/opt/dir/s");
  EXPECT_EQ(all_rows(sys, "/mnt/etc/halvo/db/whlist.db"),
            (Rows{"exectl_whlist|/opt/bin/p|" + sm3_hex(p, "/opt/bin/p") + "|program|unknown",
                  "exectl_whlist|/opt/dir/s|" + sm3_hex(s, "/opt/dir/s") + "|script|unknown"}));
  EXPECT_EQ(all_rows(sys), Rows{});
}

TEST(SpecialListLoader, MissingListOpensNoDatabase) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  RunResult r = sys.run_fn([] {
    util::set_reporting({.diagnostics = true});  // as the service runs
    ::unlink("/etc/halvo/db/whlist.db");
    return whitelist::halvo_whlist_init_special_list(LoadOptions::for_service(),
                                                     "/usr/share/halvo-utils/data/parent_list",
                                                     label::label_read_exectl) == -1
               ? 0
               : 1;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "[halvo_whlist_init_special_list] failed to open "
            "/usr/share/halvo-utils/data/parent_list: No such file or directory\n");
}

TEST(ScanListWriter, KeepsTypedFilesInReverseOrderAndReplacesTheListWhole) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  sys.put_program("/opt/a");
  sys.put_library("/opt/b.so");
  sys.put_script("/opt/c");
  sys.put_kmodule("/opt/d.ko");
  sys.put_other("/opt/e");
  sys.symlink("/opt/a", "/opt/link");
  sys.mkdir("/opt/dir");
  sys.write("/tmp/in",
            "/opt/a\n/opt/link\n/opt/b.so\n\n/opt/e\n/opt/dir\n/opt/c\n/opt/none\n/opt/d.ko");
  sys.write("/out/list_in", "old list that is longer than the new one ........................\n");
  RunResult r = sys.run_fn([] {
    whitelist::halvo_whlist_printf(LoadOptions::for_service(), "/tmp/in", "/out/list_in");
    return 0;
  });
  EXPECT_EQ(r.status, 0);
  auto line = [&](const char* path, const char* type) {
    return sm3_hex(*sys.read(path), path) + " " + path + " " + type + "\n";
  };
  EXPECT_EQ(sys.read("/out/list_in"), line("/opt/d.ko", "kmodule") + line("/opt/c", "script") +
                                          line("/opt/b.so", "library") + line("/opt/a", "program"));
  EXPECT_EQ(r.err, "");
}

// A list of several blocks: those set aside while the scan goes on come back last line first,
// and nothing stays behind in the list's directory.
TEST(ScanListWriter, ListOfManyBlocksIsWrittenLastLineFirst) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  // About 5 MiB of lines of about 2 KiB each.
  std::vector<std::string> paths = sys.put_linked_programs(2600, 1900);
  std::string bytes = *sys.read(paths[0]);
  std::string input, expected;
  for (const std::string& path : paths) input += path + "\n";
  for (auto path = paths.rbegin(); path != paths.rend(); ++path) {
    expected += sm3_hex(bytes, *path) + " " + *path + " program\n";
  }
  sys.write("/tmp/in", input);
  sys.write("/out/list_in", "old\n");
  for (unsigned threads : {1u, 2u}) {
    RunResult r = sys.run_fn([threads] {
      whitelist::halvo_whlist_printf(LoadOptions::for_halvo_init(""), "/tmp/in", "/out/list_in",
                                     threads);
      return 0;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::optional<std::string> list = sys.read("/out/list_in");
    ASSERT_TRUE(list);
    EXPECT_GT(list->size(), 4u << 20);
    // Compared whole, but not printed whole.
    EXPECT_TRUE(*list == expected)
        << threads << " threads: " << list->size() << " bytes, " << expected.size() << " expected";
    EXPECT_EQ(sys.run({"/bin/sh", "-c", "ls -A /out"}).out, "list_in\n");
  }
}

TEST(ScanListWriter, FullDiskLeavesTheOldListAndNoTemporaryFile) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  SmallTmpfs out(sys.host("/out"), "16k");
  ASSERT_TRUE(out.mounted());
  sys.write("/out/list_in", "old\n");
  std::string input;
  for (int i = 0; i < 300; ++i) {
    std::string path = "/opt/p" + std::to_string(i);
    sys.put_program(path);
    input += path + "\n";
  }
  sys.write("/tmp/in", input);
  RunResult r = sys.run_fn([] {
    util::set_reporting({.diagnostics = true});
    whitelist::halvo_whlist_printf(LoadOptions::for_halvo_init(""), "/tmp/in", "/out/list_in");
    return 0;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(sys.read("/out/list_in"), "old\n");
  EXPECT_EQ(r.err, "[halvo_whlist_printf] failed to open /out/list_in: No space left on device\n");
  EXPECT_EQ(sys.run({"/bin/sh", "-c", "ls -A /out"}).out, "list_in\n");
}

// A user's part of a load, acting as that user: inside the sandbox, as kNobody.
int as_user_inside(const InitSystem& sys, const std::function<int()>& fn) {
  return sys
      .run_fn([&fn] {
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return 99;
        return fn();
      })
      .status;
}

// A load follows a link only where root alone can change it and every directory on its way:
// /bin into /usr/bin and a root's link in a root's directory are followed; a directory that its
// user swapped for a link to a root's directory between --scan and --init-whlist, a root's link
// in a user's directory, and a user's link in a root's directory are not, and their rows are
// reported and left out. A user's directory without such a link loads as before.
TEST(Loaders, FollowOnlyLinksThatRootAloneCanChange) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  sys.put_script("/opt/sys/bin/tool");
  sys.set_label("/opt/sys/bin/tool", "none:none:trusted");
  sys.mkdir("/home/u/d");
  sys.mkdir("/home/u/bin");
  sys.put_script("/home/u/d/tool");
  sys.put_program("/home/u/bin/prog");
  sys.set_label("/home/u/bin/prog", "none:none:original");
  ASSERT_EQ(sh("chown -R 65534:65534 " + sys.host("/home/u")), 0);
  sys.symlink("/opt/sys/bin", "/home/u/e");
  sys.symlink("/opt/sys/bin", "/opt/links/f");
  ASSERT_EQ(::lchown(sys.host("/opt/links/f").c_str(), kNobody, kNobody), 0);
  sys.symlink("/opt/sys/bin", "/opt/links/g");
  sys.write("/tmp/in", "/home/u/d/tool\n/home/u/bin/prog\n/bin/true\n/opt/links/g/tool\n");
  sys.mkdir("/out");
  ASSERT_EQ(sys.init({"--scan", "/tmp/in", "-o", "/out"}).status, 0);
  std::string list = *sys.read("/out/list_in");
  ASSERT_NE(list.find(" /home/u/d/tool script"), std::string::npos) << list;
  // Rows that a scan through these links would not give, as an older list may hold them.
  sys.write("/out/list_in", list + "d9 /home/u/e/tool script\nd9 /opt/links/f/tool script\n");
  sys.list("readonly_list", {"/home/u/d/tool", "/opt/links/f"});

  // The user swaps the scanned directory for a link to the root's one.
  ASSERT_EQ(as_user_inside(sys,
                           [] {
                             return ::rename("/home/u/d", "/home/u/old") == 0 &&
                                            ::symlink("/opt/sys/bin", "/home/u/d") == 0
                                        ? 0
                                        : 1;
                           }),
            0);
  RunResult r = sys.init({"--init-whlist", "/out/list_in"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string why = ": a link on its way can be changed by a user other than root\n";
  for (const char* path : {"/home/u/d/tool", "/home/u/e/tool", "/opt/links/f/tool"}) {
    EXPECT_NE(r.err.find(std::string("[halvo_whlist_init_default] ") + path +
                         ": cannot read its label" + why),
              std::string::npos)
        << path << "\n"
        << r.err;
  }
  for (const char* path : {"/home/u/d/tool", "/opt/links/f"}) {
    EXPECT_NE(
        r.err.find(std::string("[halvo_whlist_init_special_list] ") + path + ": not loaded" + why),
        std::string::npos)
        << path << "\n"
        << r.err;
  }
  EXPECT_EQ(sys.query("select 'e', path, type, exectl from exectl_whlist union all "
                      "select 'p', path, type, filepro from filepro_whlist order by 1, 2"),
            (Rows{"e|/bin/true|program|unknown", "e|/home/u/bin/prog|program|original",
                  "e|/opt/links/g/tool|script|trusted"}));
}

// A directory that its user renames away during a load is not used for the rows of its old
// path that come after: their labels are read from what is at that path then.
TEST(Loaders, ADirectoryRenamedAwayDuringALoadServesNoLaterRow) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  // A first batch of rows, read before the rename, and the rows read after it.
  constexpr int kBefore = 64, kAfter = 8;
  std::string first, second;
  sys.put_script("/home/u/d/s");
  for (int i = 0; i < kBefore + kAfter; ++i) {
    std::string path = "/home/u/d/f" + std::to_string(i);
    ASSERT_EQ(::link(sys.host("/home/u/d/s").c_str(), sys.host(path).c_str()), 0);
    (i < kBefore ? first : second)
        .append("d")
        .append(std::to_string(i))
        .append(" ")
        .append(path)
        .append(" script\n");
  }
  sys.set_label("/home/u/d/s", "none:none:trusted");
  ASSERT_EQ(sh("chown -R 65534:65534 " + sys.host("/home/u")), 0);
  ASSERT_EQ(::mkfifo(sys.host("/tmp/list").c_str(), 0644), 0);

  auto load = std::async(std::launch::async, [&] {
    return sys.init({"--init-whlist", "/tmp/list"});
  });
  {
    util::Fd fifo(::open(sys.host("/tmp/list").c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fifo);
    ASSERT_EQ(::write(fifo.get(), first.data(), first.size()), static_cast<ssize_t>(first.size()));
    // The loader reads the first batch's labels meanwhile.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // The user moves the directory away and puts another, with unlabelled files, at its path.
    ASSERT_EQ(as_user_inside(sys,
                             [] {
                               if (::rename("/home/u/d", "/home/u/gone") != 0 ||
                                   ::mkdir("/home/u/d", 0755) != 0) {
                                 return 1;
                               }
                               for (int i = kBefore; i < kBefore + kAfter; ++i) {
                                 std::string path = "/home/u/d/f" + std::to_string(i);
                                 util::Fd made(::open(path.c_str(), O_WRONLY | O_CREAT, 0755));
                                 if (!made) return 2;
                               }
                               return 0;
                             }),
              0);
    ASSERT_EQ(::write(fifo.get(), second.data(), second.size()),
              static_cast<ssize_t>(second.size()));
  }
  RunResult r = load.get();
  EXPECT_EQ(r.status, 0) << r.err;
  Rows rows = sys.query("select exectl, count(*) from exectl_whlist group by exectl");
  // The rows after the rename name the user's new, unlabelled files.
  EXPECT_EQ(rows, (Rows{"trusted|" + std::to_string(kBefore), "unknown|" + std::to_string(kAfter)}))
      << r.err;
}

}  // namespace
}  // namespace testsupport
