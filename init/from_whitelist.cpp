#include "init/from_whitelist.hpp"

#include <algorithm>
#include <cstdio>

#include "base/paths.hpp"
#include "init/load_modes.hpp"
#include "label/special_lists.hpp"
#include "label/whitelist_db.hpp"
#include "util/file_at.hpp"
#include "util/path_text.hpp"
#include "util/report.hpp"

namespace init {
namespace {

constexpr size_t kStatementBuffer = 4106;

constexpr const char* kExectlSelect =
    "select path,exectl from %s where path like '%%%s%%' order by id asc";
constexpr const char* kFileproSelect =
    "select path,filepro from filepro_whlist_vok where filepro = 'readonly' or path not in "
    "(select path from filepro_whlist_vok where filepro = 'readonly') order by id asc";

// The statement for `table`; empty for a table that has none. Only these fixed names reach
// the statement text.
std::string statement_for(const std::string& table) {
  if (table == "filepro_whlist_vok") return kFileproSelect;
  if (table != "exectl_whlist_vok" && table != "kmodpro_whlist_vok") return {};
  char sql[kStatementBuffer];
  std::snprintf(sql, sizeof sql, kExectlSelect, table.c_str(), "");
  return sql;
}

}  // namespace

void halvo_set_label_from_whlist(const util::Root& root, const std::string& database,
                                 const std::string& table, label::FileSetter setter) {
  std::string sql = statement_for(table);
  if (sql.empty()) return;
  std::string err;
  if (!root.ok()) return;
  label::Db db = label::open_db(database, SQLITE_OPEN_READONLY, err);
  if (!db) {
    util::report(util::Kind::diagnostic, "[%s] can not open db: %s\n",
                 "halvo_set_label_from_whlist", err.c_str());
    return;
  }
  // A database without the table has nothing to apply.
  label::Stmt stmt = label::prepare(db.get(), sql.c_str());
  if (!stmt) return;
  util::DirCache dirs;
  while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
    auto path = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
    auto value = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 1));
    if (!path || !value) continue;
    // The row's file of the system under the prefix, looked up inside it: the part of the path
    // that the buffer of the two joined holds.
    std::string joined = util::bounded_join(root.prefix(), path, base::kJoinedPathLimit);
    std::string_view lookup =
        std::string_view(joined).substr(std::min(root.prefix().size(), joined.size()));
    if (auto file = root.open(lookup, dirs)) setter(*file, value);
  }
}

void from_whlist_mode(const whitelist::LoadOptions& options) {
  const util::Root& root = options.root;
  const std::string& database = options.database.path;
  if (database_inside_target(options)) {
    halvo_set_label_from_whlist(root, database, "exectl_whlist_vok", label::label_set_exectl);
    halvo_set_label_from_whlist(root, database, "filepro_whlist_vok", label::label_set_filepro);
    halvo_set_label_from_whlist(root, database, "kmodpro_whlist_vok", label::label_set_exectl);
  }
  label::label_list(root, label::kSecadmList);
  label::label_list(root, label::kAudadmList);
}

}  // namespace init
