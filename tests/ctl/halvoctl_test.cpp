// halvoctl as an administrator runs it: the built program, as root, in a sandboxed system with a
// real whitelist database, labelled files, scan inputs and a device policy at their real paths.
// JSON output is read with Python's json module, a parser that rejects anything but JSON.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "tests/ctl/ctl_support.hpp"
#include "tests/support/fifo_writer.hpp"

namespace testsupport {
namespace {

// A whitelisted system: a program, a library, a script, a kernel module and a protected text
// file, each labelled and with a row that matches it. Files live under `root` (a target system's
// prefix, or the sandbox's own root), rows carry the paths the target sees.
void whitelist(const InitSystem& sys, const std::string& root = {}) {
  sys.put_program(root + "/opt/app/prog");
  sys.put_library(root + "/opt/app/lib.so");
  sys.put_script(root + "/opt/app/run.sh");
  sys.put_kmodule(root + "/opt/mod/drv.ko");
  sys.put_other(root + "/opt/etc/conf");
  struct File {
    const char *path, *table, *type, *value, *label;
  };
  for (const File& f :
       {File{"/opt/app/prog", "exectl_whlist", "program", "original", "none:none:original"},
        File{"/opt/app/lib.so", "exectl_whlist", "library", "original", "none:none:original"},
        File{"/opt/app/run.sh", "exectl_whlist", "script", "script", "none:none:script"},
        File{"/opt/mod/drv.ko", "kmodpro_whlist", "kmodule", "original", "none:none:original"},
        File{"/opt/etc/conf", "filepro_whlist", "other", "readonly", "none:readonly:unknown"}}) {
    sys.set_label(root + f.path, f.label);
    insert_row(sys, f.table, f.path, sm3_hex(*sys.read(root + f.path), f.path), f.type, f.value,
               root + kDbPath);
  }
}

// --- status --------------------------------------------------------------------------------

TEST(Status, AnEmptySystemIsReportedNotAnError) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  REQUIRE_PYTHON();
  ASSERT_EQ(sh("rm -f " + sys.host(kDbPath)), 0);
  RunResult text = ctl(sys, {"status"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.err, "");
  EXPECT_NE(text.out.find("module:          disabled\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("database:        /etc/halvo/db/whlist.db (missing)\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("device policy:   /etc/halvo/devctl/devctl.xml (missing)\n"),
            std::string::npos)
      << text.out;

  RunResult json = ctl(sys, {"status", "--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json_eval(json.out,
                      "[d['module']['enabled'], d['database']['present'], "
                      "d['database']['rows'], d['scan_inputs']['files'], "
                      "d['exectl_marker'], d['policy']['present'], d['policy']['nodes']]"),
            "[false, false, {}, [], false, false, null]");
}

TEST(Status, AFilledSystem) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  REQUIRE_PYTHON();
  whitelist(sys);
  sys.query("update relabel_status set relabel=7");
  sys.write("/sys/kernel/security/halvo/status", "1\n");
  sys.write("/sys/kernel/security/halvo/module_status", "1 0 2 0 1 1 0 5 6 3 4 8\n");
  sys.write("/sys/kernel/security/halvo/version", "2.1");
  sys.write("/etc/halvo/tmp/scan_0002", "/opt/app/prog\n");
  sys.write("/etc/halvo/tmp/scan_0001", "/opt/app/lib.so\n");
  sys.write("/etc/halvo/tmp/list_scan_0001", "");
  sys.mkdir("/etc/halvo/tmp/scan_dir");
  sys.write("/.exectl", "");
  sys.write("/etc/halvo/devctl/devctl.xml",
            "<?xml version=\"1.0\"?>\n<devctl_root>"
            "<devctl_node dev_class=\"usb\"><perm>1</perm></devctl_node>"
            "<devctl_node dev_class=\"cdrom\"><perm>0</perm></devctl_node>"
            "<devctl_node other=\"x\"/></devctl_root>\n");
  sys.write("/etc/halvo/devctl/devctl.xml.damaged-20240131T235959.123456789Z", "<devctl_root><de");

  RunResult json = ctl(sys, {"status", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json_eval(json.out, "d['module']"),
            R"({"enabled": true, "status_items": {"0": 1, "1": 0, "10": 4, "11": 8, "2": 2, )"
            R"("3": 0, "4": 1, "5": 1, "6": 0, "9": 3}, "version": "2.1"})")
      << json.out;
  EXPECT_EQ(json_eval(json.out, "[d['database'][k] for k in ('present','relabel','pending')]"),
            "[true, 7, true]");
  EXPECT_EQ(json_eval(json.out, "d['database']['rows']"),
            R"({"exectl_whlist": 3, "filepro_whlist": 1, "kmodpro_whlist": 1, "objects_list": 0})");
  EXPECT_EQ(json_eval(json.out, "d['scan_inputs']['files']"), R"(["scan_0001", "scan_0002"])");
  EXPECT_EQ(json_eval(json.out, "d['exectl_marker']"), "true");
  EXPECT_EQ(
      json_eval(json.out, "[d['policy'][k] for k in ('present','nodes','damaged','kept_damaged')]"),
      R"([true, 2, false, ["devctl.xml.damaged-20240131T235959.123456789Z"]])");

  RunResult text = ctl(sys, {"status"});
  EXPECT_EQ(text.status, 0);
  for (const char* line :
       {"module:          enabled\n",
        "relabel:         7 (pending: load the scan lists and the "
        "readonly list)\n",
        "  exectl_whlist  3 rows\n", "scan inputs:     2 in /etc/halvo/tmp\n",
        "/.exectl:        present\n", "device policy:   /etc/halvo/devctl/devctl.xml: 2 nodes\n",
        "  kept damaged original devctl.xml.damaged-20240131T235959.123456789Z\n"}) {
    EXPECT_NE(text.out.find(line), std::string::npos) << line << "\nin:\n" << text.out;
  }
}

// Each relabel status is told by what the service does with it at its next start, in the text
// and in JSON; every status but 1 is pending.
TEST(Status, EachRelabelStatusIsToldByItsOwnMeaning) {
  REQUIRE_PYTHON();
  struct Case {
    int relabel;
    const char* meaning;
    const char* pending;
  };
  const Case cases[] = {
      {0, "pending: rebuild after emptying objects_list, with the readonly list", "true"},
      {1, "nothing pending", "false"},
      {2, "pending: rebuild after emptying exectl_whlist, without the readonly list", "true"},
      {7, "pending: load the scan lists and the readonly list", "true"},
  };
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relabel);
    sys.query("update relabel_status set relabel=" + std::to_string(c.relabel));
    RunResult text = ctl(sys, {"status"});
    EXPECT_EQ(text.status, 0) << text.err;
    const std::string number = std::to_string(c.relabel);
    std::string line = "relabel:         " + number + " (" + c.meaning + ")\n";
    EXPECT_NE(text.out.find(line), std::string::npos) << line << "in:\n" << text.out;
    RunResult json = ctl(sys, {"status", "--json"});
    EXPECT_EQ(json.status, 0) << json.err;
    std::string want = std::string("[").append(number).append(", ").append(c.pending);
    want.append(", \"").append(c.meaning).append("\"]");
    EXPECT_EQ(
        json_eval(json.out, "[d['database'][k] for k in ('relabel','pending','relabel_meaning')]"),
        want);
  }
}

// --- verify --------------------------------------------------------------------------------

TEST(Verify, AnUntouchedSystemMatches) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  whitelist(sys);
  RunResult r = ctl(sys, {"verify"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "5 rows checked, 0 differ\n");
  EXPECT_EQ(r.err, "");
}

TEST(Verify, EachChangeIsReportedByWhatDiffers) {
  struct Case {
    const char* name;
    std::function<void(const InitSystem&)> change;
    std::string expected_line;
  };
  const std::vector<Case> cases = {
      {"bytes",
       [](const InitSystem& s) {
         s.put_program("/opt/app/prog", "changed");
         s.set_label("/opt/app/prog", "none:none:original");
       },
       "digest   exectl_whlist   /opt/app/prog  (expected "},
      {"label", [](const InitSystem& s) { s.set_label("/opt/app/lib.so", "none:none:unknown"); },
       "label    exectl_whlist   /opt/app/lib.so  (expected original, found unknown)\n"},
      {"filepro label",
       [](const InitSystem& s) { s.set_label("/opt/etc/conf", "none:none:unknown"); },
       "label    filepro_whlist  /opt/etc/conf  (expected readonly, found none)\n"},
      {"type",
       [](const InitSystem& s) {
         s.put_script("/opt/app/lib.so");
         s.set_label("/opt/app/lib.so", "none:none:original");
       },
       "type     exectl_whlist   /opt/app/lib.so  (expected library, found script)\n"},
      {"removed", [](const InitSystem& s) { sh("rm " + s.host("/opt/mod/drv.ko")); },
       "missing  kmodpro_whlist  /opt/mod/drv.ko  (expected kmodule, found nothing)\n"},
      {"fifo",
       [](const InitSystem& s) {
         sh("rm " + s.host("/opt/app/run.sh") + " && mkfifo " + s.host("/opt/app/run.sh"));
       },
       "missing  exectl_whlist   /opt/app/run.sh  (expected script, found FIFO)\n"},
      {"bad row",
       [](const InitSystem& s) {
         insert_row(s, "exectl_whlist", "opt/rel", std::string(64, 'a'), "program", "original");
         insert_row(s, "exectl_whlist", "/opt/short", "abc", "program", "original");
       },
       "row      exectl_whlist   opt/rel  (hash \"" + std::string(64, 'a') + "\")\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InitSystem sys;
    REQUIRE_SYSTEM(sys);
    whitelist(sys);
    c.change(sys);
    RunResult r = ctl(sys, {"verify", "--jobs", "3"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(c.expected_line), std::string::npos) << r.out;
    // Every other row still matches: only the changed file is named.
    size_t lines = std::count(r.out.begin(), r.out.end(), '\n');
    size_t expected_lines = std::string_view(c.name) == "type"      ? 3  // type and digest
                            : std::string_view(c.name) == "bad row" ? 3
                                                                    : 2;
    EXPECT_EQ(lines, expected_lines) << r.out;
  }
}

TEST(Verify, JsonCountsAndPathsUnderARoot) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  REQUIRE_PYTHON();
  // The target system under /mnt/t: its rows carry its own paths, digested as it sees them.
  sys.make_db(std::string("/mnt/t") + kDbPath);
  whitelist(sys, "/mnt/t");
  sys.put_program("/mnt/t/opt/app/prog", "changed");
  sys.set_label("/mnt/t/opt/app/prog", "none:none:original");
  sys.set_label("/mnt/t/opt/etc/conf", "none:verify:unknown");
  std::string bad = "/opt/caf\xe9\n\"x\"";
  insert_row(sys, "exectl_whlist", bad, "zz", "program", "original",
             "/mnt/t/etc/halvo/db/whlist.db");
  RunResult r = ctl(sys, {"verify", "--root", "/mnt/t", "--json"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(json_eval(r.out, "[d['root'], d['checked'], d['differing'], d['counts']]"),
            R"(["/mnt/t", 6, 3, {"digest": 1, "label": 1, "missing": 0, "row": 1, "type": 0}])")
      << r.out;
  EXPECT_EQ(
      json_eval(r.out, "sorted((x['kind'], x['table'], x['path']) for x in d['differences'])"),
      R"([["digest", "exectl_whlist", "/opt/app/prog"], ["label", "filepro_whlist", )"
      R"("/opt/etc/conf"], ["row", "exectl_whlist", "/opt/caf\u00e9\n\"x\""]])");
  // The bytes of a path that is not UTF-8 come back exactly from its _hex member.
  EXPECT_EQ(json_eval(r.out, "[x['path_hex'] for x in d['differences'] if 'path_hex' in x]"),
            R"(["2f6f70742f636166e90a227822"])");
  // The differences reach the text form with the path's bytes escaped: no forged line.
  RunResult text = ctl(sys, {"verify", "--root", "/mnt/t"});
  EXPECT_NE(text.out.find("row      exectl_whlist   /opt/caf\\xe9\\x0a\"x\"  (hash \"zz\")\n"),
            std::string::npos)
      << text.out;
  // Only the rows under the given paths.
  RunResult some = ctl(sys, {"verify", "--root", "/mnt/t", "/opt/app/", "/opt/mod"});
  EXPECT_EQ(some.status, 1);
  EXPECT_NE(some.out.find("4 rows checked, 1 differ: 1 digest\n"), std::string::npos) << some.out;
  RunResult none = ctl(sys, {"verify", "--root", "/mnt/t", "/opt/mod"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "1 rows checked, 0 differ\n");
}

// Rows of one directory share its lookup: rows that go from directory to directory and back, a
// directory reached through an absolute link (which stays inside the root, though the running
// system has a decoy at the same path) and a missing directory are each checked as on their own.
TEST(Verify, RowsOfManyDirectoriesUnderARoot) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  sys.make_db(std::string("/mnt/t") + kDbPath);
  whitelist(sys, "/mnt/t");
  sys.symlink("/opt/app", "/mnt/t/opt/lnk");
  sys.put_program("/opt/app/prog", "decoy");
  sys.put_library("/opt/app/lib.so");
  sys.set_label("/opt/app/prog", "none:none:original");
  sys.set_label("/opt/app/lib.so", "none:none:original");
  sys.put_program("/mnt/t/opt/app/second");
  sys.set_label("/mnt/t/opt/app/second", "none:none:original");
  const std::string db = std::string("/mnt/t") + kDbPath;
  // After the whitelisted /opt/app rows: through the link, a missing directory, the link again
  // and /opt/app once more.
  struct Extra {
    const char *path, *file, *type;
  };
  for (const Extra& e : {Extra{"/opt/lnk/prog", "/opt/app/prog", "program"},
                         Extra{"/opt/gone/prog", "/opt/app/prog", "program"},
                         Extra{"/opt/lnk/lib.so", "/opt/app/lib.so", "library"},
                         Extra{"/opt/app/second", "/opt/app/second", "program"}}) {
    insert_row(sys, "exectl_whlist", e.path,
               sm3_hex(*sys.read("/mnt/t" + std::string(e.file)), e.path), e.type, "original", db);
  }
  for (const char* jobs : {"1", "3"}) {
    SCOPED_TRACE(jobs);
    RunResult r = ctl(sys, {"verify", "--root", "/mnt/t", "--jobs", jobs});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out,
              "missing  exectl_whlist   /opt/gone/prog  (expected program, found nothing)\n"
              "9 rows checked, 1 differ: 1 missing\n");
  }
}

TEST(Verify, CannotCheckWithoutADatabase) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  ASSERT_EQ(sh("rm -f " + sys.host(kDbPath)), 0);
  RunResult r = ctl(sys, {"verify"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "halvoctl: cannot open the whitelist database /etc/halvo/db/whlist.db: No such file "
            "or directory\n");
  sys.write(kDbPath, "this is not a database");
  r = ctl(sys, {"verify"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("halvoctl: cannot "), std::string::npos) << r.err;
}

// The metrics of `file` (a host path) as Prometheus' own parser of the text exposition format
// reads them: one "name{labels} value" line per sample, sorted; "unparsable: ..." when it fails.
std::string prometheus_samples(const std::string& file) {
  TempDir dir;
  std::string cmd =
      "/usr/bin/python3 -c 'import sys\n"
      "from prometheus_client.parser import text_string_to_metric_families as parse\n"
      "try:\n"
      "  out = []\n"
      "  for fam in parse(open(sys.argv[1]).read()):\n"
      "    assert fam.type == \"gauge\" and fam.documentation, fam.name\n"
      "    for s in fam.samples:\n"
      "      labels = \",\".join(k + \"=\" + v for k, v in sorted(s.labels.items()))\n"
      "      out.append(s.name + (\"{\" + labels + \"}\" if labels else \"\") + \" \" + "
      "repr(s.value))\n"
      "  print(\"\\n\".join(sorted(out)))\n"
      "except Exception as e:\n"
      "  print(\"unparsable: %s\" % e)' " +
      file + " > " + dir / "out";
  if (sh(cmd) != 0) return "python3 failed";
  return read_file(dir / "out").value_or("");
}

#define REQUIRE_PROMETHEUS_PARSER()                                                 \
  if (sh("/usr/bin/python3 -c 'import prometheus_client.parser' 2>/dev/null") != 0) \
  GTEST_SKIP() << "python3-prometheus-client is needed to parse the metrics "       \
                  "(scripts/install-deps)"

TEST(Verify, MetricsForTheNodeExporter) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  REQUIRE_PROMETHEUS_PARSER();
  whitelist(sys);
  sys.write("/sys/kernel/security/halvo/status", "1\n");
  sys.query("update relabel_status set relabel=1");
  sys.put_program("/opt/app/prog", "changed");
  sys.set_label("/opt/app/prog", "none:none:original");
  sh("rm " + sys.host("/opt/mod/drv.ko"));
  const std::string metrics = "/var/lib/prometheus/node-exporter/halvo.prom";
  sys.mkdir("/var/lib/prometheus/node-exporter");
  time_t started = time(nullptr);
  RunResult r = ctl(sys, {"verify", "--prometheus", metrics});
  EXPECT_EQ(r.status, 1) << r.err;
  std::string samples = prometheus_samples(sys.host(metrics));
  std::string stamp = "halvo_verify_last_run_timestamp_seconds ";
  size_t at = samples.find(stamp);
  ASSERT_NE(at, std::string::npos) << samples;
  double when = std::stod(samples.substr(at + stamp.size()));
  EXPECT_GE(when, static_cast<double>(started));
  EXPECT_LE(when, static_cast<double>(time(nullptr)));
  samples.erase(at, samples.find('\n', at) + 1 - at);
  EXPECT_EQ(samples,
            "halvo_module_enabled 1.0\n"
            "halvo_verify_differences{kind=digest} 1.0\n"
            "halvo_verify_differences{kind=label} 0.0\n"
            "halvo_verify_differences{kind=missing} 1.0\n"
            "halvo_verify_differences{kind=row} 0.0\n"
            "halvo_verify_differences{kind=type} 0.0\n"
            "halvo_verify_rows_checked 5.0\n"
            "halvo_verify_rows_differing 2.0\n"
            "halvo_verify_success 1.0\n"
            "halvo_work_pending 0.0\n");
  // Replaced as a whole, beside nothing else: the exporter never reads half a file.
  EXPECT_EQ(
      sh("test \"$(ls -A " + sys.host("/var/lib/prometheus/node-exporter") + ")\" = halvo.prom"),
      0);

  // A run that cannot read the database says so in the metrics too; pending work is shown.
  sys.query("update relabel_status set relabel=7");
  sys.write("/sys/kernel/security/halvo/status", "0\n");
  r = ctl(sys, {"verify", "--prometheus", metrics});
  EXPECT_EQ(r.status, 1);
  samples = prometheus_samples(sys.host(metrics));
  EXPECT_NE(samples.find("halvo_work_pending 1.0\n"), std::string::npos) << samples;
  EXPECT_NE(samples.find("halvo_module_enabled 0.0\n"), std::string::npos) << samples;
  ASSERT_EQ(sh("rm " + sys.host(kDbPath)), 0);
  r = ctl(sys, {"verify", "--prometheus", metrics});
  EXPECT_EQ(r.status, 2);
  samples = prometheus_samples(sys.host(metrics));
  EXPECT_NE(samples.find("halvo_verify_success 0.0\n"), std::string::npos) << samples;
  EXPECT_EQ(samples.find("halvo_work_pending"), std::string::npos) << samples;

  // Metrics that cannot be written fail the run.
  sys.make_db(kDbPath);
  r = ctl(sys, {"verify", "--prometheus", "/nowhere/halvo.prom"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("cannot write the metrics file /nowhere/halvo.prom"), std::string::npos)
      << r.err;
}

// The metrics show work pending for every status but 1, the rebuild (0) included.
TEST(Verify, MetricsShowWorkPendingForEveryPendingStatus) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  whitelist(sys);
  const std::string metrics = "/var/lib/prometheus/node-exporter/halvo.prom";
  sys.mkdir("/var/lib/prometheus/node-exporter");
  for (auto [relabel, pending] : {std::pair{0, 1}, {1, 0}, {2, 1}, {3, 1}, {7, 1}}) {
    SCOPED_TRACE(relabel);
    sys.query("update relabel_status set relabel=" + std::to_string(relabel));
    RunResult r = ctl(sys, {"verify", "--prometheus", metrics});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string text = sys.read(metrics).value_or("");
    EXPECT_NE(text.find("\nhalvo_work_pending " + std::to_string(pending) + "\n"),
              std::string::npos)
        << text;
  }
}

// status and verify take the relabel status alike, as the service does: a number 0 or more,
// stored as an integer or as its text; anything else (NULL, other text, a negative number) is
// unknown, neither pending nor done.
TEST(Status, StatusAndVerifyReadAnOddRelabelStatusAlike) {
  REQUIRE_PYTHON();
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  whitelist(sys);
  const std::string metrics = "/var/lib/prometheus/node-exporter/halvo.prom";
  sys.mkdir("/var/lib/prometheus/node-exporter");
  // A table made outside the system, whose column takes any value.
  sys.query("DROP TABLE relabel_status");
  sys.query("CREATE TABLE relabel_status(relabel)");
  struct Case {
    const char* stored;
    const char* json;  // relabel, pending
    const char* line;
    const char* sample;  // halvo_work_pending's, or none
  };
  const char* unknown = "relabel:         - (unknown: the status cannot be read)\n";
  const Case cases[] = {
      {"NULL", "[null, false]", unknown, nullptr},
      {"'rebuild'", "[null, false]", unknown, nullptr},
      {"''", "[null, false]", unknown, nullptr},
      {"-3", "[null, false]", unknown, nullptr},
      {"'7'", "[7, true]",
       "relabel:         7 (pending: load the scan lists and the readonly list)\n",
       "halvo_work_pending 1.0\n"},
      {"'1'", "[1, false]", "relabel:         1 (nothing pending)\n", "halvo_work_pending 0.0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    sys.query("DELETE FROM relabel_status");
    sys.query(std::string("INSERT INTO relabel_status VALUES(") + c.stored + ")");
    RunResult text = ctl(sys, {"status"});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find(c.line), std::string::npos) << c.line << "in:\n" << text.out;
    RunResult json = ctl(sys, {"status", "--json"});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json_eval(json.out, "[d['database'][k] for k in ('relabel','pending')]"), c.json);
    RunResult r = ctl(sys, {"verify", "--prometheus", metrics});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string samples = prometheus_samples(sys.host(metrics));
    if (c.sample) {
      EXPECT_NE(samples.find(c.sample), std::string::npos) << samples;
    } else {
      EXPECT_EQ(samples.find("halvo_work_pending"), std::string::npos) << samples;
    }
  }
}

// The daily check's unit has no CAP_CHOWN; an older metrics file of another user in the
// exporter's directory (a user's own, whose directory it is) neither fails the run nor passes its
// owner, mode or attributes on: the new file is root's, mode 0644.
TEST(Verify, MetricsFileIsAlwaysRootsOwn) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  whitelist(sys);
  sys.write("/sys/kernel/security/halvo/status", "1\n");
  sys.query("update relabel_status set relabel=1");
  const std::string dir = "/var/lib/prometheus/node-exporter";
  const std::string metrics = dir + "/halvo.prom";
  sys.mkdir(dir);
  sys.write(metrics, "planted 1\n", 0600);
  ASSERT_EQ(::chown(sys.host(dir).c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown(sys.host(metrics).c_str(), kNobody, kNobody), 0);
  set_xattr_label(sys.host(metrics), "none:none:original");
  RunResult r = sys.run({"/usr/bin/setpriv", "--bounding-set=-chown", program("halvoctl"), "verify",
                         "--prometheus", metrics});
  EXPECT_EQ(r.status, 0) << r.err;
  auto meta = file_meta(sys.host(metrics));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->uid, 0u);
  EXPECT_EQ(meta->gid, 0u);
  EXPECT_EQ(meta->mode, S_IFREG | 0644u);
  EXPECT_EQ(meta->xattrs.count("security.halvo"), 0u);
  EXPECT_NE(sys.read(metrics).value_or("").find("halvo_verify_success 1"), std::string::npos);
}

// --- why -----------------------------------------------------------------------------------

TEST(Why, WhitelistedChangedAndUnknownFiles) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  REQUIRE_PYTHON();
  whitelist(sys);
  sys.list("parent_list", {"/opt/app/"});
  sys.put_program("/opt/other");

  RunResult ok = ctl(sys, {"why", "/opt/app/prog"});
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  std::string digest = sm3_hex(*sys.read("/opt/app/prog"), "/opt/app/prog");
  for (std::string line :
       {std::string("file:           regular file, program\n"),
        std::string("label:          none:none:original (role none, filepro none, exectl "
                    "original)\n"),
        "digest:         " + digest + "\n",
        std::string("  exectl_whlist   program   original    matches\n"),
        std::string("special list:   parent_list (parent) names /opt/app/\n"),
        std::string("whitelisted:    yes, and every row matches\n")}) {
    EXPECT_NE(ok.out.find(line), std::string::npos) << line << "\nin:\n" << ok.out;
  }

  sys.put_program("/opt/app/prog", "changed");
  sys.set_label("/opt/app/prog", "none:none:original");
  RunResult changed = ctl(sys, {"why", "/opt/app/prog", "--json"});
  EXPECT_EQ(changed.status, 1);
  EXPECT_EQ(
      json_eval(changed.out, "[(r['table'], r['matches'], r['differences']) for r in d['rows']]"),
      R"([["exectl_whlist", false, ["digest"]]])")
      << changed.out;
  EXPECT_EQ(json_eval(changed.out,
                      "[d['type'], d['label']['exectl'], d['whitelisted'], "
                      "d['digest'] == d['rows'][0]['hash']]"),
            "[\"program\", \"original\", false, false]");
  EXPECT_EQ(json_eval(changed.out, "d['special_lists']"),
            R"([{"entry": "/opt/app/", "list": "parent_list", "value": "parent"}])");

  RunResult unknown = ctl(sys, {"why", "/opt/other", "--json"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(
      json_eval(unknown.out, "[d['exists'], d['rows'], d['special_lists'], d['whitelisted']]"),
      "[true, [], [], false]");
  RunResult gone = ctl(sys, {"why", "/opt/nothing"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(gone.out.find("file:           missing\n"), std::string::npos) << gone.out;
}

// Under a root, a path whose directory part is a file (or a link to one) is missing, as on the
// running system: never the entry of that name beside the file.
TEST(Why, UnderARootAFileOnTheWayIsNoDirectory) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  sys.put_other("/mnt/t/opt/f");
  sys.symlink("/opt/f", "/mnt/t/opt/lf");
  sys.put_program("/mnt/t/opt/x");
  sys.put_other("/opt/f");
  sys.put_program("/opt/x");
  for (const char* path : {"/opt/f/x", "/opt/lf/x"}) {
    for (const std::vector<std::string>& root :
         {std::vector<std::string>{"--root", "/mnt/t"}, std::vector<std::string>{}}) {
      std::vector<std::string> args{"why", path};
      args.insert(args.end(), root.begin(), root.end());
      RunResult r = ctl(sys, args);
      EXPECT_EQ(r.status, 1) << path;
      EXPECT_NE(r.out.find("file:           missing\n"), std::string::npos) << path << r.out;
    }
  }
}

// Text output shows every C0 and C1 control character and DEL escaped, so that a file name
// cannot make the terminal act (U+009B is a one-byte CSI); JSON keeps the exact text.
TEST(Why, ControlCharactersOfANameAreShownEscaped) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  REQUIRE_PYTHON();
  const std::string name =
      "/tmp/\xc2\x9b"
      "2J\x7f\x1b\xc2\x85\xc2\xa0\xc3\xa9";
  RunResult r = ctl(sys, {"why", name});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("path:           /tmp/\\xc2\\x9b2J\\x7f\\x1b\\xc2\\x85\xc2\xa0\xc3\xa9\n"),
            std::string::npos)
      << r.out;
  for (unsigned char c = 0x80; c < 0xa0; ++c) {
    EXPECT_EQ(r.out.find(std::string("\xc2") + static_cast<char>(c)), std::string::npos);
  }
  RunResult j = ctl(sys, {"why", name, "--json"});
  EXPECT_EQ(json_eval(j.out, "d['path'] == '/tmp/\\u009b2J\\u007f\\u001b\\u0085\\u00a0\\u00e9'"),
            "true")
      << j.out;
}

// Learning what an entry is does not open it: a FIFO's waiting writer stays waiting through
// why, verify and a scan.
TEST(Why, AFifoIsNotOpened) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  ASSERT_EQ(::mkfifo(sys.host("/tmp/fifo").c_str(), 0644), 0);
  insert_row(sys, "exectl_whlist", "/tmp/fifo", std::string(64, 'a'), "program", "original");
  sys.write("/tmp/in", "/tmp/fifo\n");
  sys.mkdir("/out");
  const std::string fifo = sys.host("/tmp/fifo");
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{program("halvoctl"), "why", "/tmp/fifo"},
        std::vector<std::string>{program("halvoctl"), "verify"},
        std::vector<std::string>{program("halvo-init"), "--scan", "/tmp/in", "-o", "/out"}}) {
    testsupport::FifoWriter writer(fifo);
    ASSERT_TRUE(writer.started());
    RunResult r = sys.run(argv);
    EXPECT_NE(r.status, -1) << argv[1] << r.err;
    EXPECT_TRUE(writer.waiting()) << argv[1] << ": the writer was let through";
  }
  EXPECT_FALSE(sys.exists("/out/list_in"));
}

// --- bad input -----------------------------------------------------------------------------

TEST(CommandLine, BadInputGivesUsageAndStatusTwo) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  const std::vector<std::vector<std::string>> usage_cases = {
      {},
      {"bogus"},
      {"status", "--bogus"},
      {"status", "/opt"},
      {"status", "--jobs", "2"},
      {"verify", "--jobs", "0"},
      {"verify", "--jobs", "x"},
      {"verify", "--root"},
      {"why"},
      {"why", "/a", "/b"},
      {"verify", "--prometheus", ""},
      {"status", "--prometheus", "/tmp/m"},
      {"verify", "-r"},
      {"trust"},
      {"trust", "add"},
      {"trust", "frob", "/opt"},
      {"trust", "add", "--jobs", "2", "/opt"},
  };
  for (const auto& args : usage_cases) {
    RunResult r = ctl(sys, args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args);
    EXPECT_NE(r.err.find("Usage: halvoctl status"), std::string::npos)
        << ::testing::PrintToString(args) << r.err;
    EXPECT_EQ(r.out, "");
  }
  for (std::vector<std::string> args :
       {std::vector<std::string>{"status"}, {"verify"}, {"trust", "add", "/opt"}}) {
    args.insert(args.end(), {"--root", "/no/such/dir"});
    RunResult r = ctl(sys, args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "halvoctl: cannot open the root directory /no/such/dir: No such file or "
              "directory\n");
  }
  // A relative path names no row or file: a usage error, for the one file of why as for the
  // filters of verify.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"why", "opt/app"}, {"verify", "opt/app"}, {"verify", "/opt", "opt/app"}}) {
    RunResult rel = ctl(sys, args);
    EXPECT_EQ(rel.status, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(rel.err, "halvoctl: opt/app is not an absolute path\n");
    EXPECT_EQ(rel.out, "");
  }
  RunResult help = ctl(sys, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: halvoctl"), std::string::npos);
}

// A directory on the command line selects the rows below it by whole names: /opt/a holds
// /opt/a/prog, never /opt/ab/prog or /opt/a.d/prog.
TEST(Verify, RowsUnderADirectoryAndNotUnderItsNamesakes) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  sys.put_program("/opt/a/prog");
  sys.set_label("/opt/a/prog", "none:none:original");
  insert_row(sys, "exectl_whlist", "/opt/a/prog", sm3_hex(*sys.read("/opt/a/prog"), "/opt/a/prog"),
             "program", "original");
  // Rows of files that are gone, which differ wherever they are checked.
  for (const char* gone : {"/opt/ab/prog", "/opt/a.d/prog", "/opt/ab"}) {
    insert_row(sys, "exectl_whlist", gone, std::string(64, 'a'), "program", "original");
  }
  for (const char* under : {"/opt/a", "/opt/a/", "/opt/a//"}) {
    RunResult r = ctl(sys, {"verify", under});
    EXPECT_EQ(r.status, 0) << under << "\n" << r.out << r.err;
    EXPECT_EQ(r.out, "1 rows checked, 0 differ\n") << under;
  }
  RunResult ab = ctl(sys, {"verify", "/opt/ab"});
  EXPECT_EQ(ab.status, 1);
  EXPECT_EQ(ab.out,
            "missing  exectl_whlist   /opt/ab/prog  (expected program, found nothing)\n"
            "missing  exectl_whlist   /opt/ab  (expected program, found nothing)\n"
            "2 rows checked, 2 differ: 2 missing\n");
}

// Package updates wait for the service only while one of its scan inputs waits: a pending
// relabel alone, or a scan list without its input, holds none back.
TEST(Status, PackageUpdatesWaitOnlyWhileAScanInputWaits) {
  REQUIRE_PYTHON();
  struct Case {
    const char* file;  // put in the service's temp directory, or none
    int relabel;
    bool waits;
  };
  const Case cases[] = {
      {nullptr, 7, false},    {"list_scan_0001", 7, false}, {"scan_0001", 7, true},
      {"scan_0001", 0, true}, {"scan_0001", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file ? c.file : "no file") + ", relabel " +
                 std::to_string(c.relabel));
    InitSystem sys;
    REQUIRE_SYSTEM(sys);
    sys.query("update relabel_status set relabel=" + std::to_string(c.relabel));
    sys.mkdir("/etc/halvo/tmp");
    if (c.file) sys.write(std::string("/etc/halvo/tmp/") + c.file, "/opt/app/prog\n");
    sys.write("/var/lib/halvo-utils/dpkg/index", "bash\ncoreutils\n");

    RunResult json = ctl(sys, {"status", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json_eval(json.out, "[d['package_updates'][k] for k in ('followed','pending')]"),
              c.waits ? "[true, true]" : "[true, false]")
        << json.out;
    RunResult text = ctl(sys, {"status"});
    EXPECT_EQ(text.status, 0);
    std::string said = c.waits ? "; updates wait for the service\n" : "; nothing waits\n";
    EXPECT_NE(text.out.find("packages:        2 followed by the dpkg hook, last run "),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find(said), std::string::npos) << text.out;
  }
}

// Under a root, a path that ends in ".." is the directory above its last directory inside the
// root, and "/.." is the root itself: found as the directory it is, for why and for verify.
TEST(Why, APathEndingInDotDotStaysInsideTheRoot) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  REQUIRE_PYTHON();
  sys.make_db(std::string("/mnt/t") + kDbPath);
  whitelist(sys, "/mnt/t");
  sys.symlink("/opt/app", "/mnt/t/opt/lnk");
  for (const char* path : {"/..", "/opt/app/..", "/opt/lnk/..", "/opt/app/prog/.."}) {
    insert_row(sys, "exectl_whlist", path, std::string(64, 'a'), "program", "original",
               std::string("/mnt/t") + kDbPath);
  }
  struct Case {
    const char* path;
    const char* found;  // what why says of it
  };
  for (const Case& c :
       {Case{"/..", "[true, \"directory\"]"}, Case{"/../..", "[true, \"directory\"]"},
        Case{"/opt/app/..", "[true, \"directory\"]"}, Case{"/opt/lnk/..", "[true, \"directory\"]"},
        Case{"/opt/app/prog/..", "[false, null]"}}) {
    RunResult r = ctl(sys, {"why", "--root", "/mnt/t", "--json", c.path});
    EXPECT_EQ(r.status, 1) << c.path << r.err;
    EXPECT_EQ(json_eval(r.out, "[d['exists'], d['kind']]"), c.found) << c.path << "\n" << r.out;
  }
  RunResult v = ctl(sys, {"verify", "--root", "/mnt/t"});
  EXPECT_EQ(v.status, 1) << v.err;
  EXPECT_EQ(v.out,
            "missing  exectl_whlist   /..  (expected program, found directory)\n"
            "missing  exectl_whlist   /opt/app/..  (expected program, found directory)\n"
            "missing  exectl_whlist   /opt/lnk/..  (expected program, found directory)\n"
            "missing  exectl_whlist   /opt/app/prog/..  (expected program, found nothing)\n"
            "9 rows checked, 4 differ: 4 missing\n");
}

// A row whose path goes through a file names nothing under a root, even when the file's
// directory holds an entry of the row's last name whose bytes match the row.
TEST(Verify, APathThroughAFileNamesNothingUnderARoot) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  const std::string db = std::string("/mnt/t") + kDbPath;
  sys.make_db(db);
  whitelist(sys, "/mnt/t");
  const std::string through = "/opt/app/prog/lib.so";
  insert_row(sys, "exectl_whlist", through, sm3_hex(*sys.read("/mnt/t/opt/app/lib.so"), through),
             "library", "original", db);
  RunResult r = ctl(sys, {"verify", "--root", "/mnt/t"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out,
            "missing  exectl_whlist   /opt/app/prog/lib.so  (expected library, found nothing)\n"
            "6 rows checked, 1 differ: 1 missing\n");
  RunResult why = ctl(sys, {"why", "--root", "/mnt/t", through});
  EXPECT_EQ(why.status, 1);
  EXPECT_NE(why.out.find("file:           missing\n"), std::string::npos) << why.out;
}

// Past the first window of jobs, each row is read into the job of a row already reported: every
// row is still checked on its own, whatever the row before it held and found. A file that is
// gone, a file without a label, a row without a value and a link that now leads to a directory,
// each after rows of found, labelled files with values and digests.
TEST(Verify, RowsPastTheWindowAreEachCheckedOnTheirOwn) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  // More matching rows than two threads hold at once (1024 a thread).
  const std::vector<std::string> links = sys.put_linked_programs(2100, 60);
  sys.set_label(links[0], "none:none:original");
  sys.put_program("/opt/b/unlabelled");
  sys.put_program("/opt/b/prog", "other");
  sys.set_label("/opt/b/prog", "none:none:original");
  const std::string linked = *sys.read(links[0]);
  std::string sql = "insert into exectl_whlist(path,hash,type,exectl) values";
  auto row = [&sql](const std::string& path, const std::string& hash, const char* value) {
    sql += (sql.back() == ')' ? ",('" : "('") + path + "','" + hash + "','program'," + value + ")";
  };
  for (const std::string& link : links) row(link, sm3_hex(linked, link), "'original'");
  row("/opt/b/gone", sm3_hex("", "/opt/b/gone"), "'original'");
  row("/opt/b/unlabelled", sm3_hex(*sys.read("/opt/b/unlabelled"), "/opt/b/unlabelled"),
      "'original'");
  row("/opt/b/prog", sm3_hex(*sys.read("/opt/b/prog"), "/opt/b/prog"), "NULL");
  // A link that now leads to a directory: no digest of its own, whatever the rows before had.
  sys.symlink("/opt/b", "/opt/b/dirlink");
  const std::string dirlink_hash = sm3_hex(linked, "/opt/b/dirlink");
  sql += ",('/opt/b/dirlink','" + dirlink_hash + "','link','unknown')";
  auto inserted = sys.query(sql);
  ASSERT_TRUE(inserted.empty()) << inserted[0];
  for (const char* jobs : {"1", "2"}) {
    SCOPED_TRACE(jobs);
    RunResult r = ctl(sys, {"verify", "--jobs", jobs});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out,
              "missing  exectl_whlist   /opt/b/gone  (expected program, found nothing)\n"
              "label    exectl_whlist   /opt/b/unlabelled  (expected original, found unknown)\n"
              "label    exectl_whlist   /opt/b/prog  (expected , found original)\n"
              "digest   exectl_whlist   /opt/b/dirlink  (expected " +
                  dirlink_hash +
                  ", found unreadable)\n"
                  "2104 rows checked, 4 differ: 1 missing, 1 digest, 2 label\n");
  }
}

}  // namespace
}  // namespace testsupport
