// What the tests of halvoctl share: the built program run in a sandboxed system, rows put in its
// database, and JSON read with Python's json module, a parser that rejects anything but JSON.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/init_system.hpp"
#include "tests/support/require_system.hpp"

namespace testsupport {

inline RunResult ctl(const InitSystem& sys, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program("halvoctl")};
  argv.insert(argv.end(), args.begin(), args.end());
  return sys.run(argv);
}

// Evaluates the Python expression `expr` over the JSON document `doc` (bound to `d`) and gives
// what it prints; "invalid JSON" when the document does not parse.
inline std::string json_eval(const std::string& doc, const std::string& expr) {
  TempDir dir;
  write_file(dir / "doc.json", doc);
  write_file(dir / "expr", expr);
  std::string cmd =
      "python3 -c 'import json,sys\n"
      "try:\n  d=json.load(open(sys.argv[1]))\n"
      "except ValueError:\n  print(\"invalid JSON\"); sys.exit(0)\n"
      "r=eval(open(sys.argv[2]).read())\n"
      "print(json.dumps(r, sort_keys=True) if not isinstance(r,str) else r)' " +
      dir / "doc.json" + " " + dir / "expr" + " > " + dir / "out";
  if (sh(cmd) != 0) return "python3 failed";
  std::string out = read_file(dir / "out").value_or("");
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

#define REQUIRE_PYTHON() \
  if (sh("command -v python3 >/dev/null") != 0) GTEST_SKIP() << "python3 is needed to parse JSON"

inline void insert_row(const InitSystem& sys, const std::string& table, const std::string& path,
                       const std::string& hash, const std::string& type, const std::string& value,
                       const std::string& db = kDbPath) {
  std::string column = table == "filepro_whlist" ? "filepro" : "exectl";
  auto r = sys.query("insert into " + table + "(path,hash,type," + column + ") values('" + path +
                         "','" + hash + "','" + type + "','" + value + "')",
                     db);
  ASSERT_TRUE(r.empty()) << r[0];
}

}  // namespace testsupport
