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

// The relabel status as every reader takes it: the first row's value when it is a number 0 or
// more, stored as an integer or as the text of one (the service's own update writes a text).
// Anything else is unknown (nullopt): no row, NULL, a negative number, other text, or a database
// error. Nothing in the system writes such a value, so no reader guesses what it asks for; read
// as 0 it would make the service empty objects_list.
std::optional<int64_t> read_relabel(sqlite3* db);

// What the service does with the relabel status `relabel` at its next start.
const char* relabel_meaning(std::optional<int64_t> relabel);

// What a write of the relabel status came to: SQLite's result of the step, or of the prepare
// when the statement could not be prepared.
struct RelabelWrite {
  bool prepared = false;
  int rc = SQLITE_OK;
  bool ok() const { return prepared && rc == SQLITE_DONE; }
};
// Sets the relabel status of every row to `relabel`, inside the caller's transaction, with
// "update relabel_status set relabel=?". The error text is the connection's.
RelabelWrite write_relabel(sqlite3* db, int relabel);

// The whole statement by which the service sets the status to `relabel` through its database
// library, which takes statements as text: "UPDATE relabel_status SET relabel='1'" for 1.
std::string service_relabel_update(int relabel);
// The whole statement by which the service empties the table that the relabel status `relabel`
// has it empty before a rebuild: "DELETE FROM objects_list" for kRelabelRebuild, "DELETE FROM
// exectl_whlist" for kRelabelExectl. Empty for any other status, which empties nothing.
std::string service_clear(int relabel);

// One row of a table of kWhitelistTables.
struct WhitelistRow {
  const WhitelistTable* table = nullptr;
  std::string path, hash, type, value;
};

// The table of a file's exectl value by its file type name: exectl_whlist for program, library
// and script, kmodpro_whlist for kmodule. Null for any other type (other, link): it has none.
const WhitelistTable* table_of_type(std::string_view type);
// The table of a row by its file type name and label value: a "readonly" value's goes into
// filepro_whlist whatever the type, any other into the table of its type (table_of_type).
const WhitelistTable* table_for(std::string_view type, std::string_view value);

// The statement that puts a row into `table`, replacing the row of the same path.
std::string insert_statement(const WhitelistTable& table);

// Binds a row's texts to a statement of insert_statement and steps it once, then resets it for
// the next row. SQLite's result of the step. The texts are bound without a copy; a null one is
// bound as NULL, which the table refuses.
int step_row(sqlite3_stmt* stmt, const char* path, const char* hash, const char* type,
             const char* value);

// Puts `row` into row.table, inside the caller's transaction, with a statement of its own: for
// a writer of a few rows. False when it has no table, or on a database error (sqlite3_errmsg
// says which).
bool put_row(sqlite3* db, const WhitelistRow& row);

// The tables of labels to put back on files, read in the order of their id: path and the value
// of one label field.
inline constexpr const char* kExectlVokTable = "exectl_whlist_vok";
inline constexpr const char* kKmodproVokTable = "kmodpro_whlist_vok";
inline constexpr const char* kFileproVokTable = "filepro_whlist_vok";
// The statement that reads the rows of a table of labels (path, value), in their order; for
// filepro_whlist_vok a path with a "readonly" row gives only its "readonly" rows. Empty for a
// name that is not one of the three: only these fixed names reach the statement text.
std::string vok_select(std::string_view table);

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
