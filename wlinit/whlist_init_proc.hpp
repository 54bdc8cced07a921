// halvo-wlinit's process object: one run of the whitelist service. When the relabel status of the
// whitelist database says work is pending, the run holds a logind shutdown inhibitor, turns the
// scan input files of /etc/halvo/tmp into scan lists with worker threads, loads them (and, by
// status, the readonly list) into the database, marks the status done and cleans up. Scan inputs
// that came in meanwhile are kept and loaded by another pass.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <QString>
#include <QStringList>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "label/whitelist_schema.hpp"
#include "util/dir_walk.hpp"
#include "wlinit/mutex.hpp"

namespace wlinit {

struct InhibitorLock;

inline constexpr int kMaxWorkers = 1024;

// The number of scan workers: `configured` when it lies in 1..kMaxWorkers, else `online` when it
// is positive, else 1.
long worker_count(int configured, long online);

// The scan list written for the scan input `input`: /etc/halvo/tmp/list_ and the input's base
// name (the text after its last '/', at most 4095 bytes); scan_list_name is its name there.
std::string scan_list_path(const std::string& input);
std::string scan_list_name(const std::string& input);

// A scan input as the temp directory holds it: its path, as collect_scanFiles queues it, and the
// file it is.
struct ScanInput {
  std::string path;
  dev_t dev;
  ino_t ino;
  bool operator==(const ScanInput&) const = default;
};

// Calls `visit` for each scan input below the temp directory open on `tmp_fd`, with its entry
// there: the files and links, at any depth, whose path begins with /etc/halvo/tmp/scan_. Links
// are not followed.
void for_each_scan_input(int tmp_fd,
                         const std::function<void(const util::DirEntry&, const ScanInput&)>& visit);

class HalvoWhlistInitProc {
 public:
  HalvoWhlistInitProc();
  HalvoWhlistInitProc(const HalvoWhlistInitProc&) = delete;
  HalvoWhlistInitProc& operator=(const HalvoWhlistInitProc&) = delete;
  // Joined workers are assumed: only their handles are freed.
  ~HalvoWhlistInitProc();

  // --- Run sequence and database steps (whlist_init_proc.cpp).

  // The whole run. 0 when it ran or had nothing to do (status 1, once a stopped run's clean-up
  // is finished: finish_stoppedRun); -1 when the relabel status
  // could not be read. Failed steps do not change the course, except that the temp directory
  // and /.exectl stay when the status could not be set, so that the next start repeats the run.
  // While a pass ends with scan inputs that came in after it collected its own, another pass
  // (status 7) loads them, up to base::kServicePasses in all.
  int run_halvoWhlistInit();
  // Called when a start finds status 1: with the temp directory locked, finishes the clean-up of
  // a run that was stopped after it set the status (its scan inputs, scan lists or /.exectl are
  // still there). The status read under the lock: another start's work may have come in.
  int finish_stoppedRun();
  // The relabel status (0 or more), or -1 when it cannot be read or is no number 0 or more
  // (label::read_relabel): a NULL asks for nothing, least of all emptying objects_list.
  int get_relabelStatus();
  // Empties objects_list (`mode` 0) or exectl_whlist (`mode` 2). 0, or -1.
  int clear_tableInDB(int mode);
  // Loads the readonly list with each file's filepro field. -1 when the loader gave -1, else 0.
  int init_readonlyList();
  // Sets the relabel status to `relabel`. 0; -1 database not opened; -2 exclusive transaction
  // not begun; -3 update failed; -4 commit failed (rolled back). Every failure is logged.
  int update_relabelStatusInDB(int relabel = label::kRelabelDone);

  // How a pass of the run ended.
  enum class PassEnd {
    done,         // status 1, temp directory emptied, /.exectl removed
    late_inputs,  // status 7: scan inputs that came in during the pass wait for the next one
    kept,         // status not set (or the temp directory not locked): everything stays
  };
  // Ends a pass with the temp directory locked. When a scan input is there that
  // collect_scanFiles did not take, only the collected inputs and their scan lists are removed
  // and the status is left pending (7); otherwise the status is set to 1 and clean_tmpFiles runs.
  PassEnd end_pass();
  // Empties the temp directory of files and removes /.exectl; 0 when /.exectl was removed.
  int clean_tmpFiles();
  // Removes the files (and links to them) directly in `dir` and, first, in its subdirectories;
  // hidden names, links to directories, directories themselves and special files stay. True
  // when every removal of this directory's own files succeeded.
  bool remove_dirFiles(const QString& dir);

  // --- Shutdown inhibitor (whlist_init_proc_inhibitor.cpp); the lock is the object's own and
  // is given back at the latest when the object goes.

  // Asks logind for an inhibitor lock; true when it answered with a normal reply.
  bool inhibit_lock(const QString& what, const QString& who, const QString& why,
                    const QString& mode);
  // Takes the blocking shutdown lock for this run. 0 when granted, -1 otherwise.
  int inhibit_shutdown();
  // Gives the lock back by closing its descriptor. Always 0.
  int uninhibit_shutdown();

  // --- Scan workers and scan lists (whlist_init_proc_scan.cpp).

  // Queues every /etc/halvo/tmp/scan_... path of the temp directory's listing, with the temp
  // directory locked, and notes which files they are. 0, or -1 when the listing failed.
  int collect_scanFiles();
  // The worker count configured in /etc/halvo/ncpu; -1 when it cannot be opened or holds 0 or
  // no number, -2 when it is empty.
  static int read_ncpu();
  // Starts the workers and joins them all. 0; -1 when the handles could not be allocated.
  int run_scanThreads();
  // Worker entry: scans queued inputs until the queue is empty. `proc` is the process object.
  static void* scan_thread(void* proc);
  // Takes the last queued path into `path`: 1, or 0 when the queue is empty.
  int pop_scanFile(std::string& path);
  // Writes the scan list of one scan input. 0.
  int scan_oneFile(const std::string& path);
  // Appends to `lists` the scan lists below `dir` whose name is list_scan_ and 4 to 10 digits,
  // subdirectories first, each listing in case-insensitive name order.
  void collect_scanLists(const QString& dir, QStringList& lists);
  // Loads the scan lists of the temp directory in order; -1 (stopping there) when a load gave
  // -1, else 0.
  int load_scanLists();

  // The number of worker handles of the last run_scanThreads (0 before it).
  size_t worker_handles() const { return worker_count_; }

 private:
  struct Worker {
    pthread_t thread;
    bool started;
  };

  std::unique_ptr<CHalvo_Mutex> mutex_;
  // logind's descriptor for the shutdown lock while it is held.
  std::unique_ptr<InhibitorLock> inhibitor_;
  // Scan input paths still to be processed; guarded by `mutex_`.
  std::vector<std::string> queue_;
  std::unique_ptr<Worker[]> workers_;
  size_t worker_count_ = 0;
  // The inputs the last collect_scanFiles queued, as they were then: all a pass may remove of
  // the scan inputs when others came in.
  std::vector<ScanInput> collected_;
};

}  // namespace wlinit
