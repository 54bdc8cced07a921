// The process object's scan workers: the scan inputs of the temp directory are queued, worker
// threads turn each into a scan list next to it, and the scan lists with the expected names are
// then loaded.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QRegularExpression>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "base/paths.hpp"
#include "base/scan_names.hpp"
#include "platform/file_utils.h"
#include "util/dir_walk.hpp"
#include "util/file.hpp"
#include "util/path_text.hpp"
#include "whitelist/loaders.hpp"
#include "whitelist/scan_list.hpp"
#include "wlinit/dir_listing.hpp"
#include "wlinit/whlist_init_proc.hpp"

namespace wlinit {
namespace {

// Gives other programs' disk work room between two scan inputs.
constexpr useconds_t kPauseUs = 10000;

}  // namespace

long worker_count(int configured, long online) {
  if (configured >= 1 && configured <= kMaxWorkers) return configured;
  return online > 0 ? online : 1;
}

std::string scan_list_name(const std::string& input) {
  return base::scan_list_name(util::base_name(input));
}

std::string scan_list_path(const std::string& input) {
  return std::string(base::kTmpDir) + "/" + scan_list_name(input);
}

void for_each_scan_input(
    int tmp_fd, const std::function<void(const util::DirEntry&, const ScanInput&)>& visit) {
  util::walk_dir(
      util::Fd(::openat(tmp_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
      [&visit](const util::DirEntry& e) {
        if (!e.rel.starts_with(base::kScanInputNamePrefix)) return util::Visit::skip;
        if (e.type == DT_DIR) return util::Visit::descend;
        struct stat st;
        if ((e.type == DT_REG || e.type == DT_LNK) &&
            ::fstatat(e.dir_fd, e.name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          visit(e, {std::string(base::kTmpDir) + "/" + std::string(e.rel), st.st_dev, st.st_ino});
        }
        return util::Visit::skip;
      });
}

int HalvoWhlistInitProc::collect_scanFiles() {
  // A writer of scan inputs holds this lock while it adds one: the files noted here are the ones
  // queued. Without the lock none is noted, and the end of the pass keeps every input.
  util::Fd tmp = util::lock_dir(base::kTmpDir);
  std::vector<ScanInput> present;
  if (tmp) {
    for_each_scan_input(tmp.get(), [&present](const util::DirEntry&, const ScanInput& in) {
      present.push_back(in);
    });
  }
  MutexGuard hold(*mutex_);
  queue_.clear();
  collected_.clear();
  platform::FileList listing(base::kTmpDir);
  if (!listing.ok()) return -1;
  for (int i = 0; i < listing.size(); ++i) {
    std::string_view path = listing[i];
    if (!path.starts_with(base::kScanInputPathPrefix)) continue;
    queue_.emplace_back(path);
    auto seen = std::find_if(present.begin(), present.end(),
                             [path](const ScanInput& in) { return in.path == path; });
    if (seen != present.end()) collected_.push_back(*seen);
  }
  return 0;
}

int HalvoWhlistInitProc::read_ncpu() {
  util::File file = util::open_file(base::kNcpuPath, "r");
  if (!file) return -1;
  char buf[32] = {};
  if (std::fread(buf, 1, sizeof buf - 1, file.get()) == 0) return -2;
  // Narrowed as the configured count always has been; out-of-range values fail the 1..1024
  // test of the caller either way.
  int value = static_cast<int>(std::strtol(buf, nullptr, 10));
  return value == 0 ? -1 : value;
}

int HalvoWhlistInitProc::run_scanThreads() {
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  size_t count = static_cast<size_t>(worker_count(read_ncpu(), online));
  workers_.reset(new (std::nothrow) Worker[count]());
  if (!workers_) {
    worker_count_ = 0;
    return -1;
  }
  worker_count_ = count;
  for (size_t i = 0; i < count; ++i) {
    // A worker that cannot be started leaves its share to the others: they all use one queue.
    workers_[i].started = pthread_create(&workers_[i].thread, nullptr, &scan_thread, this) == 0;
  }
  for (size_t i = 0; i < count; ++i) {
    if (workers_[i].started) pthread_join(workers_[i].thread, nullptr);
  }
  return 0;
}

void* HalvoWhlistInitProc::scan_thread(void* proc) {
  auto* self = static_cast<HalvoWhlistInitProc*>(proc);
  if (!self) return nullptr;
  std::string path;
  while (self->pop_scanFile(path) == 1) {
    self->scan_oneFile(path);
    usleep(kPauseUs);
  }
  return nullptr;
}

int HalvoWhlistInitProc::pop_scanFile(std::string& path) {
  MutexGuard hold(*mutex_);
  if (queue_.empty()) return 0;
  path = std::move(queue_.back());
  queue_.pop_back();
  return 1;
}

int HalvoWhlistInitProc::scan_oneFile(const std::string& path) {
  whitelist::halvo_whlist_printf(whitelist::LoadOptions::for_service(), path, scan_list_path(path));
  return 0;
}

void HalvoWhlistInitProc::collect_scanLists(const QString& dir, QStringList& lists) {
  static const QRegularExpression kScanList(
      QRegularExpression::anchoredPattern(QString::fromLatin1(base::kLoadedScanListPattern)));
  for (const QFileInfo& sub : list_subdirs(dir)) collect_scanLists(sub.filePath(), lists);
  for (const QFileInfo& file : list_files(dir)) {
    if (kScanList.match(file.fileName()).hasMatch()) lists.append(file.filePath());
  }
}

int HalvoWhlistInitProc::load_scanLists() {
  QStringList lists;
  collect_scanLists(base::kTmpDir, lists);
  whitelist::LoadOptions options = whitelist::LoadOptions::for_service();
  for (const QString& list : lists) {
    if (whitelist::halvo_whlist_init_default(options, list.toLocal8Bit().toStdString()) == -1) {
      return -1;
    }
  }
  return 0;
}

}  // namespace wlinit
