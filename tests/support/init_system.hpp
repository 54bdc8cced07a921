// A sandboxed system for halvo-init: the special list directory, a whitelist database made from
// the project's schema, and files of each type that the module tells apart.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tests/support/sandbox.hpp"

namespace testsupport {

inline constexpr const char* kDataDir = "/usr/share/halvo-utils/data";
inline constexpr const char* kDbPath = "/etc/halvo/db/whlist.db";

class InitSystem : public Sandbox {
 public:
  // Also creates the special list directory and the database at /etc/halvo/db/whlist.db.
  InitSystem();

  // Creates a whitelist database from data/whlist.sql at `path` inside the sandbox.
  void make_db(std::string_view path) const;
  // Runs `sql` on the database at `db` (inside the sandbox); each row as its columns joined by
  // '|' (NULL as "NULL").
  std::vector<std::string> query(const std::string& sql, std::string_view db = kDbPath) const;

  // Files that the platform types as program, library, script, kmodule (name must end in .ko)
  // and other.
  void put_program(std::string_view path, std::string_view extra = {}) const;
  void put_library(std::string_view path) const;
  void put_script(std::string_view path) const;
  void put_kmodule(std::string_view path) const;
  void put_other(std::string_view path) const;

  // `count` programs in a directory whose path is about `path_size` characters long, hard links
  // of one file (the scan list of a large system at little cost); their paths, in the order made.
  std::vector<std::string> put_linked_programs(size_t count, size_t path_size) const;

  // Writes a special list, e.g. list("parent_list", {"/usr/bin/a"}), under `root`.
  void list(std::string_view name, const std::vector<std::string>& lines,
            std::string_view root = {}) const;

  // Runs the built halvo-init with `args`.
  RunResult init(const std::vector<std::string>& args) const;
};

// The SM3 digest text of `bytes` followed by `logical`, as scan lists and rows carry it.
std::string sm3_hex(std::string_view bytes, std::string_view logical);

}  // namespace testsupport
