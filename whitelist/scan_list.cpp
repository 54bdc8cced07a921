#include "whitelist/scan_list.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/paths.hpp"
#include "label/digest.hpp"
#include "label/whitelist_db.hpp"
#include "platform/file_utils.h"
#include "util/atomic_file.hpp"
#include "util/file.hpp"
#include "util/file_at.hpp"
#include "util/line_reader.hpp"
#include "util/path_text.hpp"
#include "util/report.hpp"
#include "util/root_only.hpp"
#include "whitelist/ordered_scan.hpp"

namespace whitelist {
namespace {

// Finished lines are packed into blocks of this size; every full block goes to a scratch file, so
// the memory held is one block whatever the number of listed files (a whole system lists
// millions).
constexpr size_t kBlockSize = 1 << 20;

// Writes the lines of `text` to `out` last line first. Lines end with their newline and hold no
// other one.
void write_lines_reversed(std::string_view text, util::AtomicFile& out) {
  while (!text.empty()) {
    // The newline before the last line's own one ends the line before it.
    size_t start = text.substr(0, text.size() - 1).rfind('\n');
    start = start == std::string_view::npos ? 0 : start + 1;
    out.write(text.substr(start));
    text.remove_suffix(text.size() - start);
  }
}

// The lines of a scan list, kept in the order they were found and written in the reverse order.
// Full blocks are spilled to a scratch file in the directory of the list and read back, last
// block first, when the list is written.
class ReversedLines {
 public:
  explicit ReversedLines(std::string scratch_dir) : scratch_dir_(std::move(scratch_dir)) {
    block_.reserve(kBlockSize);
  }

  bool empty() const { return block_.empty() && spilled_.empty() && !failed_; }

  void add(std::string_view digest, std::string_view path, std::string_view type) {
    if (failed_) return;
    size_t size = digest.size() + path.size() + type.size() + 3;
    if (!block_.empty() && block_.size() + size > kBlockSize && !spill()) return;
    block_.append(digest).append(" ").append(path).append(" ").append(type).append("\n");
  }

  // Writes the last line first; false, with errno set, when a block could not be kept or read
  // back.
  bool write_reversed(util::AtomicFile& out) {
    if (failed_) {
      errno = failed_;
      return false;
    }
    write_lines_reversed(block_, out);
    for (auto spilled = spilled_.rbegin(); spilled != spilled_.rend(); ++spilled) {
      block_.resize(spilled->size);
      if (!read_at(spilled->offset, block_)) return false;
      write_lines_reversed(block_, out);
    }
    return true;
  }

 private:
  struct Spilled {
    off_t offset;
    size_t size;
  };

  // Moves the block to the scratch file; false (and every later line dropped) when it cannot.
  bool spill() {
    if (!scratch_) scratch_ = util::open_scratch_file(scratch_dir_);
    if (!scratch_ || !write_all(block_)) {
      failed_ = errno != 0 ? errno : EIO;
      block_.clear();
      block_.shrink_to_fit();
      return false;
    }
    spilled_.push_back({end_, block_.size()});
    end_ += static_cast<off_t>(block_.size());
    block_.clear();
    return true;
  }

  bool write_all(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(scratch_.get(), data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0) errno = EIO;
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  bool read_at(off_t offset, std::string& into) {
    size_t done = 0;
    while (done < into.size()) {
      ssize_t n = ::pread(scratch_.get(), into.data() + done, into.size() - done,
                          offset + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0) errno = EIO;
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  }

  std::string scratch_dir_;
  util::Fd scratch_;
  off_t end_ = 0;
  std::vector<Spilled> spilled_;
  std::string block_;
  int failed_ = 0;
};

// Whether `file`, open at `path` of `root`, is still what its line's writer vouched for as `v`:
// the same regular file, unchanged, that only root can change, in a directory that only root can
// change, nor any above it. The directories are opened again from the root without following a
// link, and the one reached must be the one the file was opened in.
bool still_vouched(const util::Root& root, std::string_view path, const util::FileAt& file,
                   const util::Vouched& v) {
  if (!util::still_vouched(v, file.st)) return false;
  util::RootOnlyDirs dirs(util::Fd(::fcntl(root.fd(), F_DUPFD_CLOEXEC, 0)));
  const util::RootOnlyDirs::Dir& d = dirs.open(util::dir_of(path));
  struct stat walked, held;
  return d.fd && d.only_root() && ::fstat(d.fd.get(), &walked) == 0 &&
         ::fstat(file.dir, &held) == 0 && walked.st_dev == held.st_dev &&
         walked.st_ino == held.st_ino;
}

// Types and digests the file that `job`'s line names, as a scan list takes it: under the prefix
// of `root` (when it has one) only lines below it, each looked up inside `root`. A line that
// carries a record is taken only while its file is the one vouched for, before and after it is
// digested: the bytes digested are then the ones that only root could write.
void type_and_digest(const util::Root& root, util::DirCache& dirs, ScanJob& job) {
  std::string_view prefix = root.prefix();
  const std::string& path = job.line;
  // Without the prefix the line is passed over whatever its type: test that first, it is free.
  // The prefix must end at a separator, or the line would name a file outside the target.
  std::string_view below = std::string_view(path).substr(std::min(prefix.size(), path.size()));
  if (!prefix.empty() && (!std::string_view(path).starts_with(prefix) ||
                          (prefix.back() != '/' && !below.starts_with('/')))) {
    return;
  }
  std::string_view own = prefix.empty() ? std::string_view(path) : below;
  auto file = root.open(own, dirs);
  // A file that is gone is passed over, whoever named it.
  if (!file) return;
  if (job.vouched &&
      (!file->is_regular() || !file->readable || !still_vouched(root, own, *file, *job.vouched))) {
    job.refused = true;
    return;
  }
  // A link is never listed, whatever it points to.
  if (file->is_link()) return;
  std::optional<std::string> digest;
  // Digested under the path the file has on the target system.
  int type = label::type_and_digest(*file, path, HALVO_FT_KMODULE,
                                    prefix.empty() ? std::nullopt : std::optional(below), digest);
  struct stat after;
  if (job.vouched &&
      (::fstat(file->fd.get(), &after) != 0 || !util::still_vouched(*job.vouched, after))) {
    job.refused = true;
    return;
  }
  if (static_cast<unsigned>(type) > HALVO_FT_KMODULE) return;
  job.type = type;
  job.digest = std::move(digest);
}

}  // namespace

void halvo_whlist_printf(const LoadOptions& options, const std::string& input,
                         const std::string& output, unsigned threads, util::Progress* progress) {
  util::File in = util::open_file(input, "r");
  if (!in) return;
  // Under a prefix each file is looked up inside the target system, whose links cannot lead out.
  const util::Root& root = options.root;
  if (!root.ok()) return;
  // Typing and digesting run on several threads; everything else sees the files in input order.
  util::DirCaches caches;
  auto work = [&root, &caches](ScanJob& job) {
    // Lines come directory by directory: each thread keeps the directory of its last lookup.
    util::DirCache dirs = caches.take();
    type_and_digest(root, dirs, job);
    caches.give(std::move(dirs));
  };
  ReversedLines lines(util::dir_of(output));
  auto take = [&lines, progress](ScanJob& job) {
    if (progress) progress->add();
    if (job.refused) {
      util::report(util::Kind::error, "left out %s: not the file the dpkg hook vouched for\n",
                   job.line.c_str());
      return;
    }
    if (!job.digest || job.digest->size() != 64) return;
    std::string_view path(job.line);
    lines.add(*job.digest, util::bounded(path, base::kPathBufferLimit),
              label::file_type_name(job.type));
  };
  {
    OrderedScan scan(threads, work, take);
    util::LineReader reader(in.get());
    std::string_view line, rest;
    while (reader.next(line, rest)) {
      if (!line.empty()) {
        scan.push(ScanJob{std::string(line), -1, std::nullopt, util::line_record(rest)});
      }
    }
    scan.finish();
  }
  // What follows may print a message; the line must not stay in front of it.
  if (progress) progress->clear();
  in.reset();
  if (lines.empty()) return;

  // Replaced as a whole: a reader never loads half a list.
  util::AtomicFile out(output);
  if (out.ok() && lines.write_reversed(out) && out.commit()) return;
  util::report(util::Kind::diagnostic, "[%s] failed to open %s: %s\n", "halvo_whlist_printf",
               output.c_str(), std::strerror(errno));
}

}  // namespace whitelist
