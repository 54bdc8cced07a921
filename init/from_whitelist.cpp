#include "init/from_whitelist.hpp"

#include <algorithm>

#include "base/paths.hpp"
#include "init/load_modes.hpp"
#include "label/special_lists.hpp"
#include "label/whitelist_db.hpp"
#include "label/whitelist_schema.hpp"
#include "util/file_at.hpp"
#include "util/path_text.hpp"
#include "util/report.hpp"

namespace init {

void halvo_set_label_from_whlist(const util::Root& root, const std::string& database,
                                 const std::string& table, label::FileSetter setter) {
  std::string sql = label::vok_select(table);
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
    halvo_set_label_from_whlist(root, database, label::kExectlVokTable, label::label_set_exectl);
    halvo_set_label_from_whlist(root, database, label::kFileproVokTable, label::label_set_filepro);
    halvo_set_label_from_whlist(root, database, label::kKmodproVokTable, label::label_set_exectl);
  }
  label::label_list(root, label::kSecadmList);
  label::label_list(root, label::kAudadmList);
}

}  // namespace init
