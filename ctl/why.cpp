// halvoctl why PATH: what the system knows about one file, to explain why the module refuses it:
// its label, type and digest, the whitelist rows that name it and whether they match it, and the
// special lists that name it or a directory above it.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "ctl/file_check.hpp"
#include "ctl/subcommands.hpp"
#include "ctl/system_state.hpp"
#include "label/special_lists.hpp"
#include "label/whitelist_db.hpp"
#include "util/file.hpp"
#include "util/line_reader.hpp"
#include "util/path_text.hpp"

namespace ctl {
namespace {

// One whitelist row with what compare found wrong with it; an empty differences means that the row
// matches the file.
struct RowFinding {
  label::WhitelistRow row;
  std::vector<Difference> differences;
};

// The list pointer is borrowed from label::kSpecialLists, while the line is a copy, since the
// reader's view of it does not outlive the scan.
struct ListFinding {
  const label::SpecialList* list;
  std::string line;  // the path or the directory above it that the list names
};

// The rows of every table that name `path`; false when the database could not be read.
bool rows_naming(sqlite3* db, const std::string& path, const FileFacts& file,
                 std::vector<RowFinding>& out) {
  // Every table is searched even after a hit, because one path may have rows in several of them.
  for (const label::WhitelistTable& table : label::kWhitelistTables) {
    label::RowReader rows(db, table, path);
    if (!rows.ok()) return false;
    for (label::WhitelistRow row; rows.next(row);) {
      // Compared before the next line moves the row away.
      auto differences = compare(row, file);
      out.push_back({std::move(row), std::move(differences)});
    }
    // The loop also ends when a read fails, so without this test a broken table would look like
    // one with no further rows.
    if (rows.failed()) return false;
  }
  return true;
}

// True when the list line `line` names `path` or a directory above it.
bool names(std::string_view line, std::string_view path) {
  while (line.size() > 1 && line.back() == '/') line.remove_suffix(1);
  // Every string starts with an empty one, so a blank line would otherwise pass the test below for
  // every absolute path.
  if (line.empty()) return false;
  // The root needs its own case: for "/usr" the test below would look for a slash at index 1 and
  // find "u".
  if (line == "/") return true;
  // The slash test keeps the match to whole path components: "/opt/app" names "/opt/app/bin", but
  // not "/opt/apple", whose character at index 8 is "l".
  return path.starts_with(line) && (path.size() == line.size() || path[line.size()] == '/');
}

// The special lists of `root` that name `path`. A list is read only when it is a regular file.
std::vector<ListFinding> lists_naming(const util::Root& root, const std::string& path) {
  std::vector<ListFinding> out;
  for (const label::SpecialList* list : label::kSpecialLists) {
    auto file = root.open(list->path, util::LastLink::follow);
    // A list that cannot be opened or read is passed over without a message, so its absence from
    // the result does not prove that it has no matching line.
    if (!file || !file->is_regular() || !file->readable) continue;
    util::File stream(::fdopen(file->fd.get(), "r"));
    if (!stream) continue;
    // Released only once fdopen has succeeded: earlier, a failure would leak the descriptor;
    // without it, both owners would close the same one.
    file->fd.release();  // the stream owns it now
    util::LineReader lines(stream.get());
    std::string_view line;
    while (lines.next(line)) {
      if (names(line, path)) {
        out.push_back({list, std::string(line)});
        // The first matching line is enough, so each list gives at most one finding, even if a
        // later line names the path more exactly.
        break;
      }
    }
  }
  return out;
}

std::string_view list_name(const label::SpecialList& list) { return util::base_name(list.path); }

// Values that are not known are written as null rather than left out, so a consumer finds the same
// top-level keys on every run.
void print_json(const util::Root& root, const std::string& path, const FileFacts& file,
                const OpenDb& db, const std::vector<RowFinding>& rows,
                const std::vector<ListFinding>& lists, bool whitelisted) {
  Json json(stdout);
  json.begin_object();
  json.path("root", root.is_system() ? "/" : root.prefix());
  json.path("path", path);
  json.key("exists").boolean(file.found);
  json.key("kind");
  file.found ? json.string(file.kind) : json.null();
  json.key("type");
  file.type >= 0 ? json.string(label::file_type_name(file.type)) : json.null();
  json.key("digest");
  file.digest ? json.string(*file.digest) : json.null();
  json.key("label");
  if (file.label_read) {
    LabelFields fields = split_label(file.label);
    json.begin_object();
    json.key("value").string(file.label);
    json.key("role").string(fields.role);
    json.key("filepro").string(fields.filepro);
    json.key("exectl").string(fields.exectl);
    json.end_object();
  } else {
    json.null();
  }
  json.key("database").begin_object();
  json.path("path", db.path);
  json.key("present").boolean(!db.missing);
  json.key("error");
  db.error.empty() ? json.null() : json.string(db.error);
  json.end_object();
  json.key("rows").begin_array();
  for (const RowFinding& r : rows) {
    json.begin_object();
    json.key("table").string(r.row.table->name);
    json.key("hash").string(r.row.hash);
    json.key("type").string(r.row.type);
    json.key("value").string(r.row.value);
    json.key("matches").boolean(r.differences.empty());
    json.key("differences").begin_array();
    // Only the kinds are given here; the expected and found values appear in the text output
    // alone.
    for (const Difference& d : r.differences) json.string(d.kind);
    json.end_array().end_object();
  }
  json.end_array();
  json.key("special_lists").begin_array();
  for (const ListFinding& l : lists) {
    json.begin_object();
    json.key("list").string(list_name(*l.list));
    json.key("value").string(l.list->value);
    json.path("entry", l.line);
    json.end_object();
  }
  json.end_array();
  json.key("whitelisted").boolean(whitelisted);
  json.end_object().finish();
}

// Pads the name to 15 columns so that the values line up. The value is printed as it comes, so
// callers pass text from outside through printable first.
void line(const char* name, const std::string& value) {
  std::printf("%-15s %s\n", name, value.c_str());
}

void print_text(const std::string& path, const FileFacts& file, const OpenDb& db,
                const std::vector<RowFinding>& rows, const std::vector<ListFinding>& lists,
                bool whitelisted) {
  line("path:", printable(path));
  if (!file.found) {
    line("file:", "missing");
  } else {
    std::string kind = file.kind;
    if (file.type >= 0) kind += ", " + std::string(label::file_type_name(file.type));
    line("file:", kind);
  }
  if (file.label_read) {
    LabelFields f = split_label(file.label);
    line("label:", printable(file.label) + " (role " + printable(f.role) + ", filepro " +
                       printable(f.filepro) + ", exectl " + printable(f.exectl) + ")");
  } else if (file.usable) {
    // Said only for a usable file; for others the label line is left out.
    line("label:", "unreadable");
  }
  if (file.digest) line("digest:", *file.digest);
  // Tested before the rows, which are also empty when no database was opened: "none" would then
  // hide that nothing was looked up.
  if (!db.db) {
    line("database:",
         printable(db.path) +
             (db.missing ? " (missing)" : " (cannot be read: " + printable(db.error) + ")"));
  } else if (rows.empty()) {
    line("rows:", "none");
  } else {
    line("rows:", "");
    for (const RowFinding& r : rows) {
      std::string verdict = "matches";
      if (!r.differences.empty()) {
        verdict = "differs:";
        for (const Difference& d : r.differences) {
          verdict += std::string(" ") + d.kind + " (expected " + printable(d.expected) +
                     ", found " + printable(d.found) + ")";
        }
      }
      std::printf("  %-14s  %-8s  %-10s  %s\n", r.row.table->name, printable(r.row.type).c_str(),
                  printable(r.row.value).c_str(), verdict.c_str());
    }
  }
  if (lists.empty()) line("special lists:", "none");
  for (const ListFinding& l : lists) {
    std::string what = std::string(list_name(*l.list)) + " (" + l.list->value + ")";
    // The list's line is kept untrimmed, so for "/opt/app" an entry "/opt/app/" is shown as the
    // name it was written with, not as "names it".
    what += l.line == path ? " names it" : " names " + printable(l.line);
    line("special list:", what);
  }
  line("whitelisted:", whitelisted ? "yes, and every row matches" : "no");
}

}  // namespace

// Gathers the file's facts first, since the rows are compared with them, then the rows and the
// lists, and prints everything at the end. A failed table read therefore returns before any report
// is begun.
int why(const Options& opts) {
  if (opts.paths.size() != 1 || opts.jobs != 0) return usage_error();
  const std::string& path = opts.paths[0];
  if (!path.starts_with('/')) {
    std::fprintf(stderr, "halvoctl: %s is not an absolute path\n", printable(path).c_str());
    return kExitCannot;
  }
  auto root = open_root(opts);
  if (!root) return kExitCannot;
  util::DirCache dirs;
  FileFacts file;
  examine(*root, path, dirs, file);
  OpenDb db = open_whitelist(*root);
  std::vector<RowFinding> rows;
  // A database that did not open is no reason to stop: the report still shows the file and the
  // lists, and the result is kExitDiffers because there are no rows.
  if (db.db && !rows_naming(db.db.get(), path, file, rows)) {
    std::fprintf(stderr, "halvoctl: cannot read %s: %s\n", printable(db.path).c_str(),
                 sqlite3_errmsg(db.db.get()));
    return kExitCannot;
  }
  auto lists = lists_naming(*root, path);
  // Needs at least one row and no differing one: two rows of which one has a difference give
  // false. The special lists are reported but do not change this or the exit code.
  bool whitelisted = !rows.empty();
  for (const RowFinding& r : rows) whitelisted = whitelisted && r.differences.empty();
  if (opts.json) {
    print_json(*root, path, file, db, rows, lists, whitelisted);
  } else {
    print_text(path, file, db, rows, lists, whitelisted);
  }
  return whitelisted ? kExitOk : kExitDiffers;
}

}  // namespace ctl
