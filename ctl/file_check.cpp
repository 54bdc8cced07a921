#include "ctl/file_check.hpp"

#include <strings.h>

#include <array>

#include "base/label_format.hpp"
#include "label/digest.hpp"
#include "label/label.hpp"
#include "label/whitelist_db.hpp"
#include "platform/file_utils.h"
#include "util/name_table.hpp"

namespace ctl {
namespace {

// What a file's type is called in the differences and in why's output.
constexpr auto kKinds = util::name_table<mode_t>({{S_IFREG, "regular file"},
                                                  {S_IFLNK, "link"},
                                                  {S_IFDIR, "directory"},
                                                  {S_IFIFO, "FIFO"},
                                                  {S_IFSOCK, "socket"},
                                                  {S_IFCHR, "character device"},
                                                  {S_IFBLK, "block device"}},
                                                 "unknown");

// Which bytes are hex digits: a look-up a character, for the digest of every row.
constexpr std::array<bool, 256> kHex = [] {
  std::array<bool, 256> hex{};
  for (char c : std::string_view("0123456789abcdefABCDEF"))
    hex[static_cast<unsigned char>(c)] = true;
  return hex;
}();

bool is_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  // Without a branch a character: a digest is almost always sound.
  bool hex = true;
  for (char c : text) hex &= kHex[static_cast<unsigned char>(c)];
  return hex;
}

}  // namespace

void examine(const util::Root& root, const std::string& path, util::DirCache& dirs,
             FileFacts& facts) {
  // Every field is set anew; the label's buffer is kept for the next file.
  facts.found = facts.usable = facts.label_read = false;
  facts.kind.clear();
  facts.type = -1;
  facts.digest.reset();
  facts.label.clear();
  auto file = root.open(path, dirs);
  if (!file) return;
  facts.found = true;
  facts.kind = kKinds.name(file->st.st_mode & S_IFMT);
  facts.usable = file->is_regular() || file->is_link();
  if (!facts.usable) return;
  facts.label_read = label::label_read(*file, facts.label) >= 0;
  if (file->is_link()) {
    facts.type = HALVO_FT_LINK;
    // A link's row carries the digest of the file it names, inside the same system.
    auto target = root.open(path, util::LastLink::follow);
    if (target && target->is_regular()) facts.digest = label::file_digest(*target, path, {}, path);
    return;
  }
  facts.type = label::type_and_digest(*file, path, HALVO_FT_LINK, path, facts.digest);
}

LabelFields split_label(std::string_view label) {
  // A label without ':' has no fields to read: each reader fails on it.
  auto fields = base::parse_label(label);
  if (!fields) return {};
  return {std::string((*fields)[base::LabelField::role]),
          std::string((*fields)[base::LabelField::filepro]),
          std::string((*fields)[base::LabelField::exectl])};
}

bool row_is_sound(const label::WhitelistRow& row) {
  return row.path.starts_with('/') && row.path.find('\0') == std::string::npos &&
         is_hex_digest(row.hash);
}

std::vector<Difference> compare(const label::WhitelistRow& row, const FileFacts& file) {
  std::vector<Difference> out;
  if (!row_is_sound(row)) {
    out.push_back({"row", {}, {}});
    return out;
  }
  if (!file.found || !file.usable) {
    out.push_back({"missing", row.type, file.found ? file.kind : "nothing"});
    return out;
  }
  std::string type(label::file_type_name(file.type));
  if (type != row.type) out.push_back({"type", row.type, type.empty() ? "untyped" : type});
  if (!file.digest || strcasecmp(file.digest->c_str(), row.hash.c_str()) != 0) {
    out.push_back({"digest", row.hash, file.digest ? *file.digest : "unreadable"});
  }
  if (!file.label_read) {
    out.push_back({"label", row.value, "unreadable"});
  } else {
    // A label without ':' has no field: it matches no value but the empty one.
    auto fields = base::parse_label(file.label);
    std::string_view field = fields ? (*fields)[row.table->field] : std::string_view();
    if (field != row.value) out.push_back({"label", row.value, std::string(field)});
  }
  return out;
}

}  // namespace ctl
