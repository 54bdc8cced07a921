#include "init/scan_list.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <forward_list>
#include <optional>

#include "init/lines.hpp"
#include "init/report.hpp"
#include "label/digest.hpp"
#include "label/whitelist_db.hpp"
#include "platform/file_utils.h"
#include "util/atomic_file.hpp"
#include "util/file.hpp"

namespace init {
namespace {

constexpr size_t kPrefixLimit = 4095;
// A listed path is written cut to this many characters.
constexpr size_t kRecordPathLimit = 4095;

// One line of a scan list. Kept small: a scan of a whole system holds one per listed file.
struct ScanRecord {
  std::string path;
  std::array<char, 64> digest;
  uint8_t type;
};

}  // namespace

void halvo_whlist_printf(const LoadContext& ctx, const std::string& input,
                         const std::string& output) {
  util::File in = util::open_file(input, "r");
  if (!in) return;
  std::string_view prefix = ctx.rootmnt;
  prefix = prefix.substr(0, strnlen(prefix.data(), std::min(prefix.size(), kPrefixLimit)));

  // Each record goes in front, so the list holds the input lines in reverse order.
  std::forward_list<ScanRecord> records;
  LineReader lines(in.get());
  std::string_view line;
  while (lines.next(line)) {
    if (line.empty()) continue;
    std::string path(line);
    // A link is never listed, whatever it points to.
    if (path_is_link(path.c_str())) continue;
    int type = parse_file_type(path.c_str());
    if (static_cast<unsigned>(type) > HALVO_FT_KMODULE) continue;
    std::optional<std::string> digest;
    if (!prefix.empty()) {
      if (!line.starts_with(prefix)) continue;
      // Digested under the path the file has on the target system.
      digest = label::file_digest(path, line.substr(prefix.size()));
    } else {
      digest = label::file_digest(path);
    }
    if (!digest || digest->size() != 64) continue;
    ScanRecord& record = records.emplace_front();
    record.path = path.substr(0, kRecordPathLimit);
    std::memcpy(record.digest.data(), digest->data(), record.digest.size());
    record.type = static_cast<uint8_t>(type);
  }
  in.reset();
  if (records.empty()) return;

  // Replaced as a whole: a reader never loads half a list.
  util::AtomicFile out(output);
  if (out.ok()) {
    for (const ScanRecord& record : records) {
      out.write(std::string_view(record.digest.data(), record.digest.size()));
      out.write(" ");
      out.write(record.path);
      out.write(" ");
      out.write(label::file_type_name(record.type));
      out.write("\n");
    }
    if (out.commit()) return;
  }
  report(ctx, "[%s] failed to open %s: %s\n", "halvo_whlist_printf", output.c_str(),
         std::strerror(errno));
}

}  // namespace init

namespace init {
namespace {

// The last component of `path`, as the XPG basename gives it.
std::string last_component(std::string_view path) {
  if (path.empty()) return ".";
  size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return "/";
  path = path.substr(0, end + 1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string cut(std::string_view text, size_t limit) {
  return std::string(text.substr(0, strnlen(text.data(), std::min(text.size(), limit))));
}

}  // namespace

bool scan_mode(const std::string& input, const std::string& outdir, const std::string& rootmnt) {
  if (outdir.empty() || !path_is_dir(outdir.c_str())) return false;
  std::string output =
      cut(outdir, kPrefixLimit) + "/list_" + cut(last_component(input), kPrefixLimit);
  halvo_whlist_printf(LoadContext{Caller::init, rootmnt}, input, output);
  return true;
}

}  // namespace init
