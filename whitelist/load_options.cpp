#include "whitelist/load_options.hpp"

#include <cstring>

#include "base/paths.hpp"
#include "label/whitelist_db.hpp"
#include "util/path_text.hpp"

namespace whitelist {

LoadOptions LoadOptions::for_halvo_init(std::string_view rootmnt) {
  LoadOptions options;
  options.prefix = util::bounded(rootmnt, base::kPrefixLimit);
  options.database = label::whitelist_db_path(rootmnt);
  options.skip_empty_lines = true;
  options.report_malformed_lines = false;
  options.every_type_list = base::kReadonlyListPath;
  return options;
}

LoadOptions LoadOptions::for_service() {
  LoadOptions options;
  options.database = base::kWhitelistDbPath;
  options.skip_empty_lines = false;
  options.report_malformed_lines = true;
  return options;
}

}  // namespace whitelist
