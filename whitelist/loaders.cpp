#include "whitelist/loaders.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/paths.hpp"
#include "label/digest.hpp"
#include "label/whitelist_db.hpp"
#include "platform/file_utils.h"
#include "util/dir_walk.hpp"
#include "util/file.hpp"
#include "util/file_at.hpp"
#include "util/line_reader.hpp"
#include "util/ordered_work.hpp"
#include "util/path_text.hpp"
#include "util/report.hpp"
#include "whitelist/ordered_scan.hpp"

namespace whitelist {
namespace {

// The fields of a scan list line, split at every single space.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    size_t space = line.find(' ');
    fields.push_back(line.substr(0, space));
    if (space == std::string_view::npos) return fields;
    line.remove_prefix(space + 1);
  }
}

bool is_type_name(std::string_view text) {
  for (int type = HALVO_FT_PROGRAM; type <= HALVO_FT_LINK; ++type) {
    if (label::file_type_name(type) == text) return true;
  }
  return false;
}

struct ScanLine {
  std::string_view digest, path, type;
};

// The digest, path and type of a scan list line of three fields or more. A line that ends in a
// type name has its path between the first and the last blank, so that a path holding blanks
// is loaded whole; any other line is read by its first three fields, the rest being extra
// fields that writers may append.
ScanLine scan_line(std::string_view line, const std::vector<std::string_view>& fields) {
  if (!is_type_name(fields.back())) return {fields[0], fields[1], fields[2]};
  std::string_view digest = fields[0], type = fields.back();
  return {digest, line.substr(digest.size() + 1, line.size() - digest.size() - type.size() - 2),
          type};
}

// One open load: the list, the connection and its transaction.
struct Load {
  util::File list;
  label::Db db;
};

// Opens `list` and the database and begins the transaction; the result to hand back on failure.
std::optional<int> begin_load(const LoadOptions& options, const std::string& list, const char* name,
                              const char* db_message, bool errno_text, Load& load) {
  load.list = util::open_file(list, "r");
  if (!load.list) {
    util::report(util::Kind::diagnostic, "[%s] failed to open %s: %s\n", name, list.c_str(),
                 std::strerror(errno));
    return -1;
  }
  std::string err;
  int code = SQLITE_ERROR;
  load.db = label::open_db(options.database.path, SQLITE_OPEN_READWRITE, err, &code);
  if (!load.db) {
    int saved = errno;
    util::report(util::Kind::diagnostic, db_message, name,
                 errno_text ? std::strerror(saved) : err.c_str());
    return code;
  }
  // The load's pages stay in memory until the commit: a list in no order of paths inserts all
  // over the path index, and with SQLite's default 2 MiB cache every insert would write a page
  // out and read another back in. Only the pages used are allocated.
  if (!label::exec(load.db.get(), kLoadCachePragma) || !label::exec(load.db.get(), "begin;")) {
    return -1;
  }
  return std::nullopt;
}

int end_load(Load& load) { return label::exec(load.db.get(), "commit;") ? 0 : -1; }

// Writes the row of one file named by a special list: `file` is typed, read and digested;
// `path` names it in messages, `logical` is the path digested and written into the row, and
// `lookup` is where `root` finds it again to digest what a link names.
void load_special_file(label::WhitelistWriter& writer, const util::Root& root,
                       std::string_view lookup, const util::FileAt& file, const std::string& path,
                       const std::string& logical, unsigned type_limit, label::FileReader reader) {
  std::optional<std::string> digest;
  int type = label::type_and_digest(file, path, type_limit, logical, digest);
  if (static_cast<unsigned>(type) > type_limit) return;
  std::string value;
  if (reader(file, value) < 0) {
    util::report(util::Kind::error, "[%s] %s: cannot read its label: %s\n",
                 "halvo_whlist_init_special_list", path.c_str(), std::strerror(errno));
    return;
  }
  if (type == HALVO_FT_LINK) {
    // A link's row carries the digest of the file it names, found inside the same system; a link
    // that a user other than root can change names nothing that a row may vouch for.
    auto target = root.open(lookup, util::LastLink::follow);
    if (!target && errno == util::kUnsafeLink) {
      util::report(util::Kind::error, "[%s] %s: not loaded: %s\n", "halvo_whlist_init_special_list",
                   path.c_str(), util::lookup_error(errno));
      return;
    }
    digest = target ? label::file_digest(*target, path, {}, logical)
                    : label::file_digest(file, path, {}, logical);
  }
  // A file that could not be digested still reaches the database, without a hash.
  label::_whlist_insert(writer, logical.c_str(), digest ? digest->c_str() : nullptr,
                        std::string(label::file_type_name(type)).c_str(), value.c_str());
}

// A line of a scan list on its way to the database, in the order of the list.
struct ListRow {
  // Fields of a malformed line (fewer than three), to be reported in turn; 0 for a row.
  int malformed_fields = 0;
  std::string row_path;  // as the target system sees it
  std::string digest, type;
  std::optional<std::string> exectl;  // the label field of the row's file, once read
  int label_error = 0;                // errno of a label that could not be read
};

// Rows travel in batches, so that handing them between threads costs little beside reading
// their labels; a few batches a thread are in flight at once.
constexpr size_t kBatchRows = 1024;
constexpr size_t kBatchesPerThread = 4;
// The first batch of a list is small and each next one twice as large, up to kBatchRows: rows
// are inserted soon after the list is opened, where a first batch of kBatchRows would keep the
// inserting thread waiting for its labels (a list of the service holds a few thousand rows).
constexpr size_t kFirstBatchRows = 64;

// The next rows of the list, at most `most`; empty at the end of the list.
void read_batch(const LoadOptions& options, util::LineReader& lines, size_t most,
                std::vector<ListRow>& batch) {
  const std::string& prefix = options.root.prefix();
  std::string_view line;
  while (batch.size() < most && lines.next(line)) {
    if (line.empty() && options.skip_empty_lines) continue;
    auto fields = split_fields(line);
    if (fields.size() < 3) {
      if (options.report_malformed_lines) {
        ListRow malformed;
        malformed.malformed_fields = static_cast<int>(fields.size());
        batch.push_back(std::move(malformed));
      }
      continue;
    }
    ScanLine parts = scan_line(line, fields);
    std::string_view row_path = parts.path;
    if (!prefix.empty()) {
      // The path as the target system sees it: what follows the first occurrence of the prefix.
      size_t at = row_path.find(prefix);
      if (at == std::string_view::npos) continue;
      row_path.remove_prefix(at + prefix.size());
    }
    ListRow row;
    row.row_path = row_path;
    row.digest = parts.digest;
    row.type = parts.type;
    batch.push_back(std::move(row));
  }
}

// The directories of the target kept open during a load, whatever the order of its rows: 256
// descriptors at most (and one more for each thread reading through one that was just closed),
// enough for the directories of a large package set, far from the 1024 a process may hold.
constexpr size_t kLoadDirs = 256;

// Reads the label field of each row's file. The rows are visited grouped by directory, so that
// a batch whose directories are more than `dirs` keeps looks each of them up once; each row's
// result is its own, in its place.
void read_labels(const util::Root& root, util::SharedDirs& dirs, std::vector<ListRow>& batch) {
  struct InDir {
    std::string_view dir;
    ListRow* row;
  };
  std::vector<InDir> order;
  order.reserve(batch.size());
  for (ListRow& row : batch) {
    if (row.malformed_fields != 0) continue;
    std::string_view path = row.row_path;
    size_t slash = path.rfind('/');
    order.push_back(
        {slash == std::string_view::npos ? std::string_view() : path.substr(0, slash), &row});
  }
  auto by_dir = [](const InDir& a, const InDir& b) { return a.dir < b.dir; };
  if (!std::is_sorted(order.begin(), order.end(), by_dir)) {
    std::stable_sort(order.begin(), order.end(), by_dir);
  }
  util::SharedDir held;
  for (const InDir& each : order) {
    ListRow& row = *each.row;
    // Under a prefix the row's path names the target system's file; the lookup stays inside.
    // Only the label is read: the file is not opened, its attribute is read by name in the
    // pinned directory.
    auto file = root.entry(row.row_path, dirs, held);
    std::string exectl;
    if (file && label::label_read_exectl(*file, exectl) >= 0) {
      row.exectl = std::move(exectl);
    } else {
      row.label_error = errno;
    }
  }
}

void insert_batch(label::WhitelistWriter& writer, const std::vector<ListRow>& batch,
                  const std::string& prefix, const char* name) {
  for (const ListRow& row : batch) {
    if (row.malformed_fields != 0) {
      util::report(util::Kind::diagnostic, "[%s] skip malformed line: expected 3 fields, got %d\n",
                   name, row.malformed_fields);
    } else if (row.exectl) {
      label::_whlist_insert(writer, row.row_path.c_str(), row.digest.c_str(), row.type.c_str(),
                            row.exectl->c_str());
    } else {
      // A row without its label would say nothing true of the file: it is left out, and said so.
      util::report(util::Kind::error, "[%s] %s%s: cannot read its label: %s\n", name,
                   prefix.c_str(), row.row_path.c_str(), util::lookup_error(row.label_error));
    }
  }
}

}  // namespace

namespace {

// Reads the label of each row of the batches that `next_batch` gives (an empty batch ends them)
// and inserts the rows in their order through `writer`.
void load_rows(const LoadOptions& options, label::WhitelistWriter& writer, const char* name,
               const std::function<void(size_t most, std::vector<ListRow>& batch)>& next_batch) {
  // Under a prefix every file is looked up inside the target system.
  const util::Root& root = options.root;
  util::SharedDirs dirs(kLoadDirs);
  // Labels are read on every core; the rows are inserted on this thread in the order of the
  // list, which decides which of two rows for one path stays.
  util::OrderedWork<std::vector<ListRow>> rows(
      scan_threads(),
      [&root, &dirs](std::vector<ListRow>& batch) { read_labels(root, dirs, batch); },
      [&writer, &root, name](std::vector<ListRow>& batch) {
        insert_batch(writer, batch, root.prefix(), name);
      },
      kBatchesPerThread);
  for (size_t most = kFirstBatchRows;; most = std::min(2 * most, kBatchRows)) {
    std::vector<ListRow> batch;
    next_batch(most, batch);
    if (batch.empty()) break;
    rows.push(std::move(batch));
  }
}

}  // namespace

int halvo_whlist_init_default(const LoadOptions& options, const std::string& list) {
  static constexpr const char* kName = "halvo_whlist_init_default";
  Load load;
  if (auto failed = begin_load(options, list, kName, "[%s] failed to open halvo db: %s\n",
                               /*errno_text=*/true, load)) {
    return *failed;
  }
  label::WhitelistWriter writer(load.db.get());
  util::LineReader lines(load.list.get());
  load_rows(options, writer, kName, [&](size_t most, std::vector<ListRow>& batch) {
    read_batch(options, lines, most, batch);
  });
  return end_load(load);
}

void load_scan_rows(const LoadOptions& options, label::WhitelistWriter& writer,
                    std::vector<ScanRow>& scanned) {
  static constexpr const char* kName = "halvo_whlist_init_default";
  size_t next = 0;
  load_rows(options, writer, kName, [&](size_t most, std::vector<ListRow>& batch) {
    for (; next < scanned.size() && batch.size() < most; ++next) {
      ListRow row;
      row.row_path = std::move(scanned[next].path);
      row.digest = std::move(scanned[next].digest);
      row.type = label::file_type_name(scanned[next].type);
      batch.push_back(std::move(row));
    }
  });
  scanned.clear();
}

int halvo_whlist_init_special_list(const LoadOptions& options, const std::string& list,
                                   label::FileReader reader) {
  static constexpr const char* kName = "halvo_whlist_init_special_list";
  Load load;
  if (auto failed = begin_load(options, list, kName, "[%s] can not open db: %s\n",
                               /*errno_text=*/false, load)) {
    return *failed;
  }
  const util::Root& root = options.root;
  const std::string& prefix = root.prefix();
  // A list protecting files of every type, beside lists naming executable files only.
  unsigned type_limit =
      !options.every_type_list.empty() && list.find(options.every_type_list) != std::string::npos
          ? HALVO_FT_LINK
          : HALVO_FT_KMODULE;
  label::WhitelistWriter writer(load.db.get());
  util::LineReader lines(load.list.get());
  std::string_view line;
  while (lines.next(line)) {
    if (line.empty() && options.skip_empty_lines) continue;
    std::string full = util::bounded_join(prefix, line, base::kJoinedPathLimit);
    bool prefixed = !prefix.empty();
    // Under a prefix the line is looked up inside the target system.
    std::string_view lookup = prefixed ? line : std::string_view(full);
    auto file = label::open_tree(root, lookup);
    if (!file) {
      if (errno == util::kUnsafeLink) {
        util::report(util::Kind::error, "[%s] %s: not loaded: %s\n", kName, full.c_str(),
                     util::lookup_error(errno));
      }
      continue;
    }
    if (!file->is_dir()) {
      // A file of the target system is digested and recorded under its own path there.
      std::string logical = prefixed ? std::string(line) : full;
      load_special_file(writer, root, lookup, *file, full, logical, type_limit, reader);
      continue;
    }
    // The files below it, found through descriptors; the prefix comes off as it did for files.
    util::walk_dir(util::Fd(openat(file->fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
                   [&](const util::DirEntry& e) {
                     if (e.type != DT_REG && e.type != DT_LNK) return util::Visit::descend;
                     auto entry = util::open_at(e.dir_fd, e.name);
                     if (!entry) return util::Visit::descend;
                     std::string rel(e.rel);
                     std::string path = full + "/" + rel;
                     std::string logical = prefixed ? std::string(line) + "/" + rel : path;
                     std::string again = std::string(lookup) + "/" + rel;
                     load_special_file(writer, root, again, *entry, path, logical, type_limit,
                                       reader);
                     return util::Visit::descend;
                   });
  }
  return end_load(load);
}

}  // namespace whitelist
