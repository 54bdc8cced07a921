// A whitelist row checked against the file it names: what verify does for every row and why
// for the rows of one file. The file is looked up once, inside the checked system, and its
// type, digest and label all come from that one handle.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "label/whitelist_schema.hpp"
#include "util/file_at.hpp"

namespace ctl {

// What the checked system holds at a path.
struct FileFacts {
  bool found = false;                 // the path names an entry at all
  bool usable = false;                // a regular file, or a link (which rows of type "link" name)
  std::string kind;                   // "regular file", "link", "directory", "FIFO", ...
  int type = -1;                      // the file type index, -1 when it could not be typed
  std::optional<std::string> digest;  // over the bytes (a link's: its target's) and the path
  std::string label;                  // the whole label; "none:none:unknown" when it has none
  bool label_read = false;
};

// Looks `path` of `root` up once and learns into `facts` what a row would be compared with,
// digesting it under `path` as its logical path, exactly as the loaders do. `dirs` keeps the
// directory of the last lookup for the next one: rows come directory by directory. Every field
// of `facts` is set; its buffers are reused.
void examine(const util::Root& root, const std::string& path, util::DirCache& dirs,
             FileFacts& facts);

// The role, filepro and exectl fields of a label, split as the label readers split them.
struct LabelFields {
  std::string role, filepro, exectl;
};
LabelFields split_label(std::string_view label);

// One way a row and its file differ.
struct Difference {
  const char* kind;  // "row", "missing", "type", "digest", "label"
  std::string expected, found;
};

// True when the row itself is sound: an absolute path without NUL bytes and a digest of 64 hex
// characters.
bool row_is_sound(const label::WhitelistRow& row);

// The differences between `row` and the file it names; empty when they match. A row that is not
// sound gives "row" only, a file that is missing or not usable "missing" only.
std::vector<Difference> compare(const label::WhitelistRow& row, const FileFacts& file);

}  // namespace ctl
