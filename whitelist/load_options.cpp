#include "whitelist/load_options.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/paths.hpp"
#include "label/diag.hpp"
#include "label/whitelist_db.hpp"

namespace whitelist {

LoadOptions LoadOptions::for_halvo_init(std::string_view rootmnt) {
  LoadOptions options;
  options.prefix =
      rootmnt.substr(0, strnlen(rootmnt.data(), std::min(rootmnt.size(), base::kPrefixLimit)));
  options.database = label::whitelist_db_path(rootmnt);
  options.skip_empty_lines = true;
  options.report_malformed_lines = false;
  options.every_type_list = base::kReadonlyListPath;
  options.messages = Messages::with_debug;
  return options;
}

LoadOptions LoadOptions::for_service() {
  LoadOptions options;
  options.database = base::kWhitelistDbPath;
  options.skip_empty_lines = false;
  options.report_malformed_lines = true;
  options.messages = Messages::always;
  return options;
}

void report(const LoadOptions& options, const char* format, ...) {
  if (options.messages == Messages::with_debug && !label::diagnostics_enabled()) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

}  // namespace whitelist
