// The scan list and special list loaders: arbitrary bytes as a list loaded into the whitelist
// database of a system under a scratch root. Lines are split, matched against the prefix and
// stored; the database must stay sound. (A line naming the root mount itself gives a row with
// an empty path: the list's texts are taken as they stand.)
#include <fuzzer/FuzzedDataProvider.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "fuzz/scratch.hpp"
#include "label/whitelist_db.hpp"
#include "util/line_reader.hpp"
#include "whitelist/loaders.hpp"

#ifndef HALVO_SCHEMA
#error "HALVO_SCHEMA names the whitelist database schema"
#endif

namespace {

const std::string& system_root() {
  static const std::string root = [] {
    std::string r = fuzz::scratch_dir() + "/root";
    for (const char* dir : {"", "/etc", "/etc/halvo", "/etc/halvo/db", "/bin", "/lib"}) {
      ::mkdir((r + dir).c_str(), 0755);
    }
    fuzz::put_file(r + "/bin/tool", "#!/bin/sh\n");
    fuzz::put_file(r + "/lib/data", "data");
    return r;
  }();
  return root;
}

// A fresh database from the schema, so that rows of earlier inputs do not pile up.
void fresh_database() {
  std::string db = label::whitelist_db_path(util::Root(system_root()));
  std::remove(db.c_str());
  std::ifstream schema(HALVO_SCHEMA);
  std::stringstream sql;
  sql << schema.rdbuf();
  sqlite3* handle = nullptr;
  if (sqlite3_open(db.c_str(), &handle) != SQLITE_OK ||
      sqlite3_exec(handle, sql.str().c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    fuzz::fail("cannot create the database");
  }
  sqlite3_close(handle);
}

// The database opens and passes SQLite's own check after every load.
void check_database() {
  std::string err;
  label::Db db = label::open_db(label::whitelist_db_path(util::Root(system_root())),
                                SQLITE_OPEN_READWRITE, err);
  if (!db) fuzz::fail("the database cannot be opened after a load");
  label::Stmt stmt = label::prepare(db.get(), "pragma quick_check");
  if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW) fuzz::fail("the database cannot be read");
  auto text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
  if (text == nullptr || std::string_view(text) != "ok") fuzz::fail("the database is damaged");
}

// Lines of the line reader never hold a newline or a NUL byte.
void check_lines(std::string_view bytes) {
  FILE* stream = ::fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "r");
  if (stream == nullptr) return;
  util::LineReader lines(stream);
  std::string_view line;
  size_t total = 0;
  while (lines.next(line)) {
    if (line.find('\n') != std::string_view::npos || line.find('\0') != std::string_view::npos) {
      fuzz::fail("a line with a newline or a NUL byte");
    }
    total += line.size();
  }
  std::fclose(stream);
  if (total > bytes.size()) fuzz::fail("lines longer than the input");
}

size_t runs = 0;

// Every special-list line naming a directory walks the whole scratch system, and libFuzzer counts
// each further repetition of a line as new coverage: left alone it breeds inputs of hundreds of
// "/" lines at thousands of system calls each. The list holds the input's first lines only; the
// line reader still reads every input whole (check_lines).
constexpr size_t kListLines = 16;

std::string_view first_lines(std::string_view bytes) {
  size_t end = 0;
  for (size_t n = 0; n < kListLines && end < bytes.size(); ++n) {
    size_t newline = bytes.find('\n', end);
    end = newline == std::string_view::npos ? bytes.size() : newline + 1;
  }
  return bytes.substr(0, end);
}

// The scratch root differs from run to run: the token ROOT in an input stands for it, so that
// the seeds and what the fuzzer learns keep naming the target system's files.
std::string with_root(std::string_view bytes) {
  std::string out;
  for (size_t pos = 0; pos < bytes.size();) {
    size_t at = bytes.find("ROOT", pos);
    if (at == std::string_view::npos) at = bytes.size();
    out.append(bytes.substr(pos, at - pos));
    if (at == bytes.size()) break;
    out += system_root();
    pos = at + 4;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (size > 0 && bytes.find("..") != std::string_view::npos) {
    // The loaders follow the list's paths, and a directory is walked whole: paths that climb
    // out of the scratch root would walk the machine's file system.
    return -1;
  }
  check_lines(bytes);
  const std::string& root = system_root();
  if (runs++ % 4096 == 0) fresh_database();
  // Outside the root, so that walks of the whole root do not type it on every input.
  std::string list = fuzz::scratch_dir() + "/list";
  fuzz::put_file(list, with_root(first_lines(bytes)));
  whitelist::LoadOptions options = whitelist::LoadOptions::for_halvo_init(root);
  if (size > 0 && bytes[0] == 's') {
    // Special lists are read from the running system; their paths name the target's files.
    whitelist::halvo_whlist_init_special_list(options, list, label::label_read_exectl);
  } else {
    whitelist::halvo_whlist_init_default(options, list);
  }
  // Opening the database again costs as much as the load: checked on every 64th input.
  if (runs % 64 == 1) check_database();
  return 0;
}
