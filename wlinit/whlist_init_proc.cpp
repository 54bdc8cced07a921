#include "wlinit/whlist_init_proc.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <tuple>

#include "base/paths.hpp"
#include "label/label.hpp"
#include "label/special_lists.hpp"
#include "label/whitelist_db.hpp"
#include "label/whitelist_schema.hpp"
#include "platform/db.h"
#include "util/dir_walk.hpp"
#include "util/file.hpp"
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

// Calls `remove` for each file that the clean-up of a run removes below `dir`: the regular files
// and the links to them (a link itself, never its target), in subdirectories first; hidden names,
// special files and other links stay. Through descriptors, so that nothing below the directory is
// looked up from the top again.
void for_each_removable(util::Fd dir, const std::function<void(const util::DirEntry&)>& remove) {
  util::walk_dir(std::move(dir), [&remove](const util::DirEntry& e) {
    if (e.name[0] == '.') return util::Visit::skip;
    if (e.type == DT_DIR) return util::Visit::descend;
    struct stat st;
    if (e.type == DT_REG ||
        (e.type == DT_LNK && fstatat(e.dir_fd, e.name, &st, 0) == 0 && S_ISREG(st.st_mode))) {
      remove(e);
    }
    return util::Visit::skip;
  });
}

}  // namespace

HalvoWhlistInitProc::HalvoWhlistInitProc()
    : mutex_(std::make_unique<CHalvo_Mutex>()), inhibitor_(std::make_unique<InhibitorLock>()) {}

HalvoWhlistInitProc::~HalvoWhlistInitProc() = default;

int HalvoWhlistInitProc::run_halvoWhlistInit() {
  int status = get_relabelStatus();
  if (status == label::kRelabelDone) status = finish_stoppedRun();
  if (status == label::kRelabelDone) return 0;
  if (status < 0) {
    util::report(util::Kind::error, {"run_halvoWhlistInit", kStatusLogLine},
                 "get_relabelStatus failed, relabel_status=%d", status);
    return -1;
  }
  inhibit_shutdown();
  // A dpkg hook that adds a scan input during a pass asks for a start of the service, which
  // merges into this one: so the inputs it left wait for another pass, not for the next boot.
  for (int pass = 1;; ++pass) {
    collect_scanFiles();
    switch (status) {
      case label::kRelabelRebuild:
        clear_tableInDB(label::kRelabelRebuild);
        run_scanThreads();
        load_scanLists();
        init_readonlyList();
        break;
      case label::kRelabelExectl:
        clear_tableInDB(label::kRelabelExectl);
        run_scanThreads();
        load_scanLists();
        break;
      default:
        run_scanThreads();
        load_scanLists();
        init_readonlyList();
        break;
    }
    if (end_pass() != PassEnd::late_inputs || pass == base::kServicePasses) break;
    // This pass cleared and loaded the tables; what came in is only to be loaded.
    status = label::kRelabelLoad;
  }
  uninhibit_shutdown();
  return 0;
}

HalvoWhlistInitProc::PassEnd HalvoWhlistInitProc::end_pass() {
  // Writers of scan inputs add one and move the status under this lock, so what is seen here
  // holds until the status is set. Lock first, database second, as they do.
  util::Fd tmp = util::lock_dir(base::kTmpDir);
  if (!tmp && errno != ENOENT) {
    util::report(util::Kind::error, {"end_pass", __LINE__}, "cannot lock %s: %s", base::kTmpDir,
                 std::strerror(errno));
    return PassEnd::kept;
  }
  auto collected = [this](const ScanInput& in) {
    return std::find(collected_.begin(), collected_.end(), in) != collected_.end();
  };
  bool late = false;
  if (tmp) {
    for_each_scan_input(tmp.get(), [&](const util::DirEntry&, const ScanInput& in) {
      late = late || !collected(in);
    });
  }
  if (!late) {
    // While the status is still pending, the scan inputs and /.exectl are what lets the next
    // start repeat the run; without them it would clear the table and find nothing to load.
    if (update_relabelStatusInDB(label::kRelabelDone) != 0) return PassEnd::kept;
    clean_tmpFiles();
    return PassEnd::done;
  }
  if (update_relabelStatusInDB(label::kRelabelLoad) != 0) return PassEnd::kept;
  // The late inputs and /.exectl stay; what this pass read goes, so that it is not loaded again.
  for_each_scan_input(tmp.get(), [&](const util::DirEntry& e, const ScanInput& in) {
    if (collected(in)) std::ignore = ::unlinkat(e.dir_fd, e.name, 0);
  });
  for (const ScanInput& in : collected_) {
    std::ignore = ::unlinkat(tmp.get(), scan_list_name(in.path).c_str(), 0);
  }
  return PassEnd::late_inputs;
}

int HalvoWhlistInitProc::finish_stoppedRun() {
  // Writers add a scan input and move the status together under this lock, and a run sets the
  // status before it cleans up: under it, status 1 with files of a run left means a run was
  // stopped between the two, and nothing else will ever remove them.
  util::Fd tmp = util::lock_dir(base::kTmpDir);
  if (!tmp && errno != ENOENT) return label::kRelabelDone;
  int status = get_relabelStatus();
  if (status != label::kRelabelDone) return status;
  struct stat st;
  bool left = ::lstat(base::kExectlMarker, &st) == 0;
  if (tmp) {
    for_each_removable(util::Fd(::openat(tmp.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
                       [&left](const util::DirEntry&) { left = true; });
  }
  if (left) {
    util::report(util::Kind::diagnostic, {"run_halvoWhlistInit", __LINE__},
                 "relabel_status is 1 but the files of a run are left: finishing its clean-up");
    clean_tmpFiles();
  }
  return label::kRelabelDone;
}

int HalvoWhlistInitProc::get_relabelStatus() {
  Connection db;
  if (!db) return -1;
  // Every value from kRelabelLoad on asks for the same work.
  std::optional<int64_t> relabel = label::read_relabel(db.get());
  return relabel ? static_cast<int>(std::min<int64_t>(*relabel, INT_MAX)) : -1;
}

int HalvoWhlistInitProc::clear_tableInDB(int mode) {
  // The mode is the relabel status whose rebuild empties the table.
  std::string sql = label::service_clear(mode);
  if (sql.empty()) return -1;
  Connection db;
  if (!db) return -1;
  return sqlite_delete(db.get(), sql.c_str()) == 0 ? 0 : -1;
}

int HalvoWhlistInitProc::init_readonlyList() {
  int rc = whitelist::halvo_whlist_init_special_list(whitelist::LoadOptions::for_service(),
                                                     label::kReadonlyList.path,
                                                     label::kReadonlyList.reader);
  return rc == -1 ? -1 : 0;
}

int HalvoWhlistInitProc::update_relabelStatusInDB(int relabel) {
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
  if (sqlite_exec_sql(db.get(), label::service_relabel_update(relabel).c_str()) != 0) {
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
  for_each_removable(
      util::Fd(::open(dir.toLocal8Bit().constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
      [&all](const util::DirEntry& e) {
        if (unlinkat(e.dir_fd, e.name, 0) != 0) all = false;
      });
  return all;
}

}  // namespace wlinit
