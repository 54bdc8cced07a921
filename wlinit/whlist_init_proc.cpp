#include "wlinit/whlist_init_proc.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>

#include "base/paths.hpp"
#include "label/label.hpp"
#include "label/whitelist_db.hpp"
#include "platform/db.h"
#include "util/dir_walk.hpp"
#include "whitelist/loaders.hpp"
#include "wlinit/inhibitor_lock.hpp"
#include "wlinit/reporting.hpp"

namespace wlinit {
namespace {

// A connection from connect_sqlite, disconnected exactly once.
class Connection {
 public:
  Connection() {
    if (connect_sqlite(base::kWhitelistDbPath, &db_) != 0) db_ = nullptr;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (db_) disconnect_sqlite(db_);
  }
  sqlite3* get() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace

HalvoWhlistInitProc::HalvoWhlistInitProc()
    : mutex_(std::make_unique<CHalvo_Mutex>()), inhibitor_(std::make_unique<InhibitorLock>()) {}

HalvoWhlistInitProc::~HalvoWhlistInitProc() = default;

int HalvoWhlistInitProc::run_halvoWhlistInit() {
  int status = get_relabelStatus();
  if (status == 1) return 0;
  if (status < 0) {
    util::report(util::Kind::error, {"run_halvoWhlistInit", kStatusLogLine},
                 "get_relabelStatus failed, relabel_status=%d", status);
    return -1;
  }
  inhibit_shutdown();
  collect_scanFiles();
  switch (status) {
    case 0:
      clear_tableInDB(0);
      run_scanThreads();
      load_scanLists();
      init_readonlyList();
      break;
    case 2:
      clear_tableInDB(2);
      run_scanThreads();
      load_scanLists();
      break;
    default:
      run_scanThreads();
      load_scanLists();
      init_readonlyList();
      break;
  }
  // While the status is still pending, the scan inputs and /.exectl are what lets the next
  // start repeat the run; without them it would clear the table and find nothing to load.
  if (update_relabelStatusInDB() == 0) clean_tmpFiles();
  uninhibit_shutdown();
  return 0;
}

int HalvoWhlistInitProc::get_relabelStatus() {
  Connection db;
  if (!db) return -1;
  label::Stmt stmt = label::prepare(db.get(), "select relabel from relabel_status");
  if (!stmt) return -1;
  return sqlite3_step(stmt.get()) == SQLITE_ROW ? sqlite3_column_int(stmt.get(), 0) : -1;
}

int HalvoWhlistInitProc::clear_tableInDB(int mode) {
  const char* statement = nullptr;
  if (mode == 0) {
    statement = "DELETE FROM objects_list";
  } else if (mode == 2) {
    statement = "DELETE FROM exectl_whlist";
  } else {
    return -1;
  }
  Connection db;
  if (!db) return -1;
  return sqlite_delete(db.get(), statement) == 0 ? 0 : -1;
}

int HalvoWhlistInitProc::init_readonlyList() {
  int rc = whitelist::halvo_whlist_init_special_list(
      whitelist::LoadOptions::for_service(), base::kReadonlyListPath, &label::label_read_filepro);
  return rc == -1 ? -1 : 0;
}

int HalvoWhlistInitProc::update_relabelStatusInDB() {
  Connection db;
  if (!db) {
    util::report(util::Kind::error, {"update_relabelStatusInDB", __LINE__},
                 "connect_sqlite failed");
    return -1;
  }
  if (sqlite_begin_exclusive(db.get()) != 0) {
    util::report(util::Kind::error, {"update_relabelStatusInDB", kBeginLogLine}, "%sn",
                 get_last_err_msg(db.get()));
    return -2;
  }
  if (sqlite_exec_sql(db.get(), "UPDATE relabel_status SET relabel='1'") != 0) {
    util::report(util::Kind::error, {"update_relabelStatusInDB", __LINE__},
                 "update of relabel_status failed: %s", get_last_err_msg(db.get()));
    sqlite_rollback(db.get());
    return -3;
  }
  if (sqlite_commit(db.get()) != 0) {
    // The status is still the old one: the next start repeats the run, so say so.
    util::report(util::Kind::error, {"update_relabelStatusInDB", __LINE__},
                 "sqlite_commit failed: %s", get_last_err_msg(db.get()));
    sqlite_rollback(db.get());
    return -4;
  }
  return 0;
}

int HalvoWhlistInitProc::clean_tmpFiles() {
  remove_dirFiles(base::kTmpDir);
  return QFile::remove(base::kExectlMarker) ? 0 : -1;
}

bool HalvoWhlistInitProc::remove_dirFiles(const QString& dir) {
  bool all = true;
  // Through descriptors, so that nothing below the directory is looked up from the top again:
  // the regular files and the links to them go (a link itself, never its target); hidden
  // names, special files and other links stay.
  util::walk_dir(
      util::Fd(::open(dir.toLocal8Bit().constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
      [&all](const util::DirEntry& e) {
        if (e.name[0] == '.') return util::Visit::skip;
        if (e.type == DT_DIR) return util::Visit::descend;
        struct stat st;
        bool file =
            e.type == DT_REG ||
            (e.type == DT_LNK && fstatat(e.dir_fd, e.name, &st, 0) == 0 && S_ISREG(st.st_mode));
        if (file && unlinkat(e.dir_fd, e.name, 0) != 0) all = false;
        return util::Visit::skip;
      });
  return all;
}

}  // namespace wlinit
