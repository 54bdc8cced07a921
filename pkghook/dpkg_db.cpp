#include "pkghook/dpkg_db.hpp"

#include <algorithm>

#include "util/file_at.hpp"

namespace pkghook {
namespace {

// dpkg's largest files (the status file, a big package's list) are a few MiB.
constexpr size_t kDpkgFileMax = 256u << 20;
constexpr size_t kMd5HexSize = 32;

bool is_md5(std::string_view text) {
  return text.size() == kMd5HexSize &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string_view trim(std::string_view text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

// Calls `line` for every line of `text`, without its newline.
template <typename Fn>
void each_line(std::string_view text, Fn line) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    line(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// The state word of a "Status: want flag state" field.
std::string_view state_of(std::string_view status) {
  size_t last = status.rfind(' ');
  return last == std::string_view::npos ? status : status.substr(last + 1);
}

struct ConffileEntry {
  std::string_view path, sum;
};

// The path and MD5 sum of a line " /etc/name SUM", maybe followed by " obsolete" and then by
// " remove-on-upgrade", of a Conffiles field; nullopt for a line without a sum ("newconffile").
// Read from the end, as dpkg reads it: the name may hold blanks.
std::optional<ConffileEntry> conffile_entry(std::string_view line) {
  std::string_view rest = line.substr(1);
  auto last_word = [&rest]() -> std::optional<std::string_view> {
    size_t blank = rest.rfind(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    std::string_view word = rest.substr(blank + 1);
    rest = rest.substr(0, blank);
    return word;
  };
  auto sum = last_word();
  if (sum == "remove-on-upgrade") sum = last_word();
  if (sum == "obsolete") sum = last_word();
  if (!sum || !is_md5(*sum) || rest.empty()) return std::nullopt;
  return ConffileEntry{rest, *sum};
}

}  // namespace

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  each_line(text, [&](std::string_view line) {
    if (!line.empty()) lines.emplace_back(line);
  });
  return lines;
}

std::optional<std::string> read_whole(const std::string& path) {
  auto file = util::open_path(path);
  return file ? util::read_all(*file, kDpkgFileMax) : std::nullopt;
}

Sums parse_md5sums(std::string_view text) {
  Sums sums;
  each_line(text, [&](std::string_view line) {
    // "HEX  path", split where dpkg splits it: the path is all after the two blanks, blanks
    // (leading ones too) included; leading slashes and "./" go, and one trailing slash.
    if (line.size() <= kMd5HexSize + 2 || !is_md5(line.substr(0, kMd5HexSize)) ||
        line.substr(kMd5HexSize, 2) != "  ") {
      return;
    }
    std::string_view path = line.substr(kMd5HexSize + 2);
    while (path.starts_with('/') || path.starts_with("./")) path.remove_prefix(1);
    if (path.ends_with('/')) path.remove_suffix(1);
    if (path.empty()) return;
    std::string absolute = "/";
    absolute += path;
    sums[absolute] = line.substr(0, kMd5HexSize);
  });
  return sums;
}

std::map<std::string, PackageStatus, std::less<>> parse_status(std::string_view text) {
  std::map<std::string, PackageStatus, std::less<>> packages;
  std::string name, arch;
  bool multi_arch_same = false;
  PackageStatus current;
  bool in_conffiles = false;
  auto finish = [&] {
    if (!name.empty()) {
      packages[multi_arch_same && !arch.empty() ? name + ":" + arch : name] = std::move(current);
    }
    name.clear();
    arch.clear();
    multi_arch_same = false;
    current = {};
    in_conffiles = false;
  };
  each_line(text, [&](std::string_view line) {
    if (line.empty()) {
      finish();
      return;
    }
    if (line[0] == ' ' || line[0] == '\t') {
      if (!in_conffiles) return;
      if (auto entry = conffile_entry(line))
        current.conffiles[std::string(entry->path)] = entry->sum;
      return;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view field = line.substr(0, colon);
    std::string_view value = trim(line.substr(colon + 1));
    in_conffiles = field == "Conffiles";
    if (field == "Package") {
      name = value;
    } else if (field == "Architecture") {
      arch = value;
    } else if (field == "Multi-Arch") {
      multi_arch_same = value == "same";
    } else if (field == "Status") {
      std::string_view state = state_of(value);
      current.unconfigured =
          state == "unpacked" || state == "half-configured" || state == "half-installed";
    }
  });
  finish();
  return packages;
}

Diversions parse_diversions(std::string_view text) {
  Diversions diversions;
  std::vector<std::string> lines;
  each_line(text, [&](std::string_view line) { lines.emplace_back(line); });
  for (size_t i = 0; i + 2 < lines.size(); i += 3) {
    diversions[lines[i]] = {lines[i + 1], lines[i + 2]};
  }
  return diversions;
}

std::string diverted(const Diversions& diversions, std::string_view package,
                     const std::string& listed) {
  auto it = diversions.find(listed);
  if (it == diversions.end()) return listed;
  // The diverting package's own file stays where it is listed.
  if (it->second.by == package.substr(0, package.find(':'))) return listed;
  return it->second.to;
}

}  // namespace pkghook
