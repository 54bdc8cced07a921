/*
 * Prepares a file tree with a data directory and a SQLite database, runs the halvo-init program,
 * and reads the database back as plain text rows. The constructor sets up the directory and the
 * default database; a test then places files and lists, calls `init` and compares what `query`
 * returns. Paths are given as the system under test sees them, and `host` turns them into real
 * ones wherever SQLite or `link` is called directly.
 */
#include "tests/init/init_system.hpp"

#include <elf.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "tests/support/elf.hpp"

namespace testsupport {

InitSystem::InitSystem() {
  if (!unavailable().empty()) return;
  mkdir(kDataDir);
  make_db(kDbPath);
}

// SQLite creates the database file but not its directories, so the part before the last '/' is
// made first. An unreadable schema stops the condition before any open, and each failure aborts
// the test program.
void InitSystem::make_db(std::string_view path) const {
  auto schema = read_file(source_dir() + "/data/whlist.sql");
  make_dirs(host(path).substr(0, host(path).rfind('/')));
  sqlite3* db = nullptr;
  if (!schema || sqlite3_open(host(path).c_str(), &db) != SQLITE_OK ||
      sqlite3_exec(db, schema->c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::abort();
  }
  sqlite3_close(db);
}

// Errors come back as rows, so a comparison with expected rows fails and shows the reason.
std::vector<std::string> InitSystem::query(const std::string& sql, std::string_view db_path) const {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  // Without SQLITE_OPEN_CREATE, a database that does not exist is an error instead of a new empty
  // file.
  if (sqlite3_open_v2(host(db_path).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return {"cannot open " + std::string(db_path)};
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    rows.push_back(std::string("error: ") + sqlite3_errmsg(db));
  }
  // After a failed prepare `stmt` is null: the loop is skipped and sqlite3_finalize does nothing.
  while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      if (i > 0) row += '|';
      const unsigned char* text = sqlite3_column_text(stmt, i);
      // A row of 1, SQL NULL and 'a' becomes "1|NULL|a"; the text 'NULL' would look the same.
      row += text ? reinterpret_cast<const char*>(text) : "NULL";
    }
    rows.push_back(row);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

void InitSystem::put_program(std::string_view path, std::string_view extra) const {
  write(path, elf_file(ET_EXEC) + std::string(extra), 0755);
}
void InitSystem::put_library(std::string_view path) const { write(path, elf_file(ET_DYN), 0644); }
void InitSystem::put_script(std::string_view path) const {
  write(path, "#!/bin/sh\nexit 0\n", 0755);
}
void InitSystem::put_kmodule(std::string_view path) const { write(path, elf_file(ET_REL), 0644); }
void InitSystem::put_other(std::string_view path) const { write(path, "plain text\n", 0644); }

// Returns `count` hard links to one program. The directory grows by 201 characters a pass until it
// has at least `path_size`: for 300 it goes from 9 to 210 to 411.
std::vector<std::string> InitSystem::put_linked_programs(size_t count, size_t path_size) const {
  std::string dir = "/opt/many";
  while (dir.size() < path_size) dir.append("/").append(200, 'd');
  std::vector<std::string> paths;
  for (size_t i = 0; i < count; ++i) {
    paths.push_back(dir + "/f" + std::to_string(i));
    if (i == 0) {
      put_program(paths[0]);
    } else if (::link(host(paths[0]).c_str(), host(paths[i]).c_str()) != 0) {
      std::abort();
    }
  }
  return paths;
}

void InitSystem::list(std::string_view name, const std::vector<std::string>& lines,
                      std::string_view root) const {
  std::string content;
  for (const auto& line : lines) content += line + "\n";
  write(std::string(root) + kDataDir + "/" + std::string(name), content);
}

RunResult InitSystem::init(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{testsupport::program("halvo-init")};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

// The two parts are hashed with nothing between them, so "ab" + "c" and "a" + "bc" give the same
// digest.
std::string sm3_hex(std::string_view bytes, std::string_view logical) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestInit_ex(ctx.get(), EVP_sm3(), nullptr);
  EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size());
  EVP_DigestUpdate(ctx.get(), logical.data(), logical.size());
  EVP_DigestFinal_ex(ctx.get(), out, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    hex += kHex[out[i] >> 4];
    hex += kHex[out[i] & 0xf];
  }
  return hex;
}

}  // namespace testsupport
