#include "whitelist/scan_list.hpp"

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
#include "util/report.hpp"
#include "whitelist/ordered_scan.hpp"

namespace whitelist {
namespace {

// A listed path is written cut to this many characters.
// Finished lines are kept in blocks of this size: no block is ever moved or grown, so the memory
// held is the text of the list and little more (a whole system lists about a million files).
constexpr size_t kBlockSize = 1 << 20;

// The lines of a scan list, kept in the order they were found and written in the reverse order.
class ReversedLines {
 public:
  bool empty() const { return blocks_.empty(); }

  void add(std::string_view digest, std::string_view path, std::string_view type) {
    size_t size = digest.size() + path.size() + type.size() + 3;
    if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < size) {
      blocks_.emplace_back().reserve(std::max(size, kBlockSize));
    }
    std::string& block = blocks_.back();
    block.append(digest).append(" ").append(path).append(" ").append(type).append("\n");
  }

  // Writes the last line first. Lines end with their newline and hold no other one.
  void write_reversed(util::AtomicFile& out) const {
    for (auto block = blocks_.rbegin(); block != blocks_.rend(); ++block) {
      std::string_view text(*block);
      while (!text.empty()) {
        // The newline before the last line's own one ends the line before it.
        size_t start = text.substr(0, text.size() - 1).rfind('\n');
        start = start == std::string_view::npos ? 0 : start + 1;
        out.write(text.substr(start));
        text.remove_suffix(text.size() - start);
      }
    }
  }

 private:
  std::vector<std::string> blocks_;
};

}  // namespace

void halvo_whlist_printf(const LoadOptions& options, const std::string& input,
                         const std::string& output, unsigned threads, util::Progress* progress) {
  util::File in = util::open_file(input, "r");
  if (!in) return;
  std::string_view prefix = options.prefix;

  // Under a prefix each file is looked up inside the target system, whose links cannot lead out.
  util::Root root(std::string{prefix});
  if (!root.ok()) return;
  // Typing and digesting run on several threads; everything else sees the files in input order.
  auto work = [prefix, &root](ScanJob& job) {
    const std::string& path = job.line;
    // Without the prefix the line is passed over whatever its type: test that first, it is free.
    // The prefix must end at a separator, or the line would name a file outside the target.
    std::string_view below = std::string_view(path).substr(std::min(prefix.size(), path.size()));
    if (!prefix.empty() && (!std::string_view(path).starts_with(prefix) ||
                            (prefix.back() != '/' && !below.starts_with('/')))) {
      return;
    }
    auto file = prefix.empty() ? util::open_path(path) : root.open(below, util::LastLink::keep);
    // A link is never listed, whatever it points to.
    if (!file || file->is_link()) return;
    std::optional<std::string> digest;
    // Digested under the path the file has on the target system.
    int type = label::type_and_digest(*file, path, HALVO_FT_KMODULE,
                                      prefix.empty() ? std::nullopt : std::optional(below), digest);
    if (static_cast<unsigned>(type) > HALVO_FT_KMODULE) return;
    job.type = type;
    job.digest = std::move(digest);
  };
  ReversedLines lines;
  auto take = [&lines, progress](ScanJob& job) {
    if (progress) progress->add();
    if (!job.digest || job.digest->size() != 64) return;
    std::string_view path(job.line);
    lines.add(*job.digest, path.substr(0, base::kPathTextLimit), label::file_type_name(job.type));
  };
  {
    OrderedScan scan(threads, work, take);
    util::LineReader reader(in.get());
    std::string_view line;
    while (reader.next(line)) {
      if (!line.empty()) scan.push(ScanJob{std::string(line), -1, std::nullopt});
    }
    scan.finish();
  }
  // What follows may print a message; the line must not stay in front of it.
  if (progress) progress->clear();
  in.reset();
  if (lines.empty()) return;

  // Replaced as a whole: a reader never loads half a list.
  util::AtomicFile out(output);
  if (out.ok()) {
    lines.write_reversed(out);
    if (out.commit()) return;
  }
  util::report(util::Kind::debug, "[%s] failed to open %s: %s\n", "halvo_whlist_printf",
               output.c_str(), std::strerror(errno));
}

}  // namespace whitelist
