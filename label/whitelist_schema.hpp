// What the programs know of the whitelist database's layout: the tables whose rows name files,
// the relabel status that tells the whitelist service what to do, and the readers and writers of
// rows that every program shares.
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/label_format.hpp"
#include "label/whitelist_db.hpp"

namespace label {

// A table whose rows name files: path, hash, type and the label value the file carried.
struct WhitelistTable {
  const char* name;
  const char* value_column;
  // The label field the value is: exectl or filepro.
  base::LabelField field;
};
inline constexpr std::array<WhitelistTable, 3> kWhitelistTables = {
    {{"exectl_whlist", "exectl", base::LabelField::exectl},
     {"kmodpro_whlist", "exectl", base::LabelField::exectl},
     {"filepro_whlist", "filepro", base::LabelField::filepro}}};
// The rows of programs, libraries and scripts; of kernel modules; of readonly files.
inline constexpr const WhitelistTable& kExectlTable = kWhitelistTables[0];
inline constexpr const WhitelistTable& kKmodproTable = kWhitelistTables[1];
inline constexpr const WhitelistTable& kFileproTable = kWhitelistTables[2];
// The tables of what runs: programs, libraries, scripts and kernel modules.
inline constexpr std::span<const WhitelistTable> kExecutableTables =
    std::span(kWhitelistTables).first<2>();
// The table of the objects the module knows by id, which a rebuild empties.
inline constexpr const char* kObjectsTable = "objects_list";

// The relabel status: the single row of relabel_status, read at each start of the service.
inline constexpr const char* kRelabelTable = "relabel_status";
// Empty objects_list, then load the scan lists and the readonly list.
inline constexpr int kRelabelRebuild = 0;
// Nothing is pending: the service does nothing.
inline constexpr int kRelabelDone = 1;
// Empty exectl_whlist, then load the scan lists alone.
inline constexpr int kRelabelExectl = 2;
// Load the scan lists and the readonly list without emptying anything; so does every value from
// 3 on. The dpkg hook and the service ask for it when scan inputs wait.
inline constexpr int kRelabelLoad = 7;
// The statement that reads it (its first row counts).
inline constexpr const char* kSelectRelabel = "select relabel from relabel_status";

// What the service does with the relabel status `relabel` at its next start.
const char* relabel_meaning(std::optional<int64_t> relabel);

// One row of a table of kWhitelistTables.
struct WhitelistRow {
  const WhitelistTable* table = nullptr;
  std::string path, hash, type, value;
};

// Reads the rows of one table, in the order they were written, or only those of one path.
class RowReader {
 public:
  RowReader(sqlite3* db, const WhitelistTable& table,
            std::optional<std::string_view> path = std::nullopt);
  // False when the table cannot be read at all (sqlite3_errmsg of the connection says why).
  bool ok() const { return static_cast<bool>(stmt_); }
  // The next row into `row`; false at the end or on an error (failed() tells which).
  bool next(WhitelistRow& row);
  bool failed() const { return rc_ != SQLITE_DONE && rc_ != SQLITE_ROW; }
  const WhitelistTable& table() const { return *table_; }

 private:
  const WhitelistTable* table_;
  Stmt stmt_;
  int rc_ = SQLITE_ROW;
};

// The number of rows of `table`; nullopt when it cannot be counted (a table that is missing).
std::optional<int64_t> count_rows(sqlite3* db, const char* table);

// Which rows a path names: its own, or (tree) also those of every path below it.
enum class RowsOf { path, tree };

// The number of rows of `path` in `tables`; nullopt on a database error.
std::optional<int64_t> count_rows(sqlite3* db, std::string_view path,
                                  std::span<const WhitelistTable> tables,
                                  RowsOf rows_of = RowsOf::path);

// Removes the rows of `paths` from `tables`, inside the caller's transaction, and adds how many
// went to `removed`. False on a database error.
bool delete_rows(sqlite3* db, const std::vector<std::string>& paths, size_t& removed,
                 std::span<const WhitelistTable> tables = kWhitelistTables,
                 RowsOf rows_of = RowsOf::path);

// Asks the service to load the scan inputs that wait, unless something else is pending already:
// the status moves from kRelabelDone to kRelabelLoad only. False on a database error.
bool request_load(sqlite3* db);

}  // namespace label
