/*
 * Keeps the hook's state between runs as small text files: an index of package stamps, the
 * diversions, and for each package a copy of its list, its real locations and the files handed
 * over. The readers turn these texts back into maps, and record() writes them with the index last.
 * A file that does not exist is a normal answer, since record() keeps none for an empty set of
 * locations or handed files. The state directory itself must exist before record() runs, because
 * mkdir makes one level only.
 */
#include "pkghook/package_state.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <tuple>

#include "base/paths.hpp"
#include "util/atomic_file.hpp"
#include "util/report.hpp"

namespace pkghook {
namespace {

// The name goes last because read_index() takes the rest of the line as the name.
std::string index_text(const Index& index) {
  std::string text;
  for (const auto& [name, s] : index) {
    text += std::to_string(s.mtime_ns) + " " + std::to_string(s.size) + " " + name + "\n";
  }
  return text;
}

// What the hook keeps of a package's files it handed over: one line "DEV INO SIZE MTIME LABEL
// PATH" a file, LABEL "new" when the label is all the hook's, else "kept".
std::string handed_text(const HandedFiles& files) {
  std::string text;
  for (const auto& [path, h] : files) {
    text += util::vouched_text(h.vouched) + (h.whole_label ? " new " : " kept ") + path + "\n";
  }
  return text;
}

HandedFiles parse_handed(std::string_view text) {
  HandedFiles files;
  for (const std::string& line : lines_of(text)) {
    // The record's four numbers and the label word end at the first five blanks; the path,
    // which may hold blanks, follows.
    std::vector<size_t> blanks;
    // With "5 9 120 77 new /a b" the blanks are at 1, 3, 7, 10 and 14: the first ten characters
    // are the numbers, "new" is the word, and the path is "/a b". The search stops at five, so the
    // blank inside the path is not counted.
    for (size_t i = 0; i < line.size() && blanks.size() < 5; ++i) {
      if (line[i] == ' ') blanks.push_back(i);
    }
    // A line that is cut short or does not parse is dropped alone; the other files' records still
    // count.
    if (blanks.size() < 5) continue;
    std::string_view text(line);
    auto v = util::parse_vouched(text.substr(0, blanks[3]));
    std::string_view word = text.substr(blanks[3] + 1, blanks[4] - blanks[3] - 1);
    if (v && (word == "new" || word == "kept")) {
      files[line.substr(blanks[4] + 1)] = {*v, word == "new"};
    }
  }
  return files;
}

// The real locations recorded in `text` (see PackageRecord::located), by listed path.
std::map<std::string, std::string> parse_located(std::string_view text) {
  std::map<std::string, std::string> located;
  std::vector<std::string> lines = lines_of(text);
  // Lines go in pairs, listed path then real location; a last line without a partner is ignored.
  for (size_t i = 0; i + 1 < lines.size(); i += 2) located[lines[i]] = lines[i + 1];
  return located;
}

std::string in_state(const std::string& dir, const char* name) { return dir + "/" + name; }

}  // namespace

// Call it right after the step that failed: the reason printed is whatever errno holds then.
void report_failure(const char* what, const std::string& path) {
  util::report(util::Kind::error, "halvo-dpkg-hook: %s %s: %s\n", what, path.c_str(),
               std::strerror(errno));
}

// The directory members end in a slash, so a package name is appended to them directly.
PackageState::PackageState(const std::string& dir)
    : index_(in_state(dir, base::kPackageIndexName)),
      copies_(in_state(dir, base::kPackageListsDirName) + "/"),
      located_(in_state(dir, base::kPackageLocatedDirName) + "/"),
      handed_(in_state(dir, base::kPackageHandedDirName) + "/"),
      diversions_(in_state(dir, base::kPackageDiversionsName)) {}

// One line "STAMP SIZE NAME" a package. Only a missing index means that the hook has not run
// before.
bool PackageState::read_index(std::optional<Index>& index) const {
  auto text = read_whole(index_);
  // True with `index` left untouched means a first run; any other read error gives false.
  if (!text) return errno == ENOENT;
  // Set even for an empty file, which thus differs from a missing one.
  index.emplace();
  for (const std::string& line : lines_of(*text)) {
    std::istringstream in(line);
    Stamp s;
    std::string name;
    // std::ws drops the blank before the name, and getline keeps any blanks within it.
    if (in >> s.mtime_ns >> s.size && std::getline(in >> std::ws, name)) (*index)[name] = s;
  }
  return true;
}

bool PackageState::read_diversions(Diversions& diversions) const {
  auto text = read_whole(diversions_);
  if (!text) return errno == ENOENT;
  diversions = parse_diversions(*text);
  return true;
}

std::optional<std::string> PackageState::list(const std::string& package) const {
  return read_whole(copies_ + package);
}

// A record that cannot be read gives an empty map, the same as a package that has none.
std::map<std::string, std::string> PackageState::located(const std::string& package) const {
  return parse_located(read_whole(located_ + package).value_or(""));
}

HandedFiles PackageState::handed(const std::string& package) const {
  return parse_handed(read_whole(handed_ + package).value_or(""));
}

bool PackageState::record(const std::map<std::string, PackageRecord>& packages,
                          const std::vector<std::string>& removed, const Index& index,
                          const std::string& diversions) const {
  for (const std::string& dir : {copies_, located_, handed_}) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      report_failure("cannot make", dir);
      return false;
    }
  }
  for (const auto& [name, record] : packages) {
    if (!util::write_file_atomic(copies_ + name, record.list) ||
        (!record.located.empty() && !util::write_file_atomic(located_ + name, record.located))) {
      report_failure("cannot keep the lists of", name);
      return false;
    }
    // Without this, locations from an earlier run would outlive a record that no longer has any.
    if (record.located.empty()) std::ignore = ::unlink((located_ + name).c_str());
    if (record.handed.empty()) {
      std::ignore = ::unlink((handed_ + name).c_str());
    } else if (!util::write_file_atomic(handed_ + name, handed_text(record.handed))) {
      report_failure("cannot keep the lists of", name);
      return false;
    }
  }
  for (const std::string& name : removed) {
    std::ignore = ::unlink((copies_ + name).c_str());
    std::ignore = ::unlink((located_ + name).c_str());
    std::ignore = ::unlink((handed_ + name).c_str());
  }
  if (!util::write_file_atomic(diversions_, diversions)) {
    report_failure("cannot write", diversions_);
    return false;
  }
  // Written last: when an earlier step fails, the index on disk still holds the former stamps and
  // does not claim lists that were not kept.
  if (!util::write_file_atomic(index_, index_text(index))) {
    report_failure("cannot write", index_);
    return false;
  }
  return true;
}

}  // namespace pkghook
