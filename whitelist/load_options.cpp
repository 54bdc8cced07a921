/*
 * Builds the load options of each program in its own factory.
 */
#include "whitelist/load_options.hpp"

#include "base/paths.hpp"

namespace whitelist {

LoadOptions LoadOptions::for_halvo_init(std::string_view rootmnt) {
  LoadOptions options;
  options.root = util::Root(std::string(rootmnt));
  // Needs `options.root` set first, as the database is located inside it.
  options.database = label::locate_whitelist_db(options.root);
  options.skip_empty_lines = true;
  options.report_malformed_lines = false;
  options.every_type_list = base::kReadonlyListPath;
  return options;
}

LoadOptions LoadOptions::for_service() {
  LoadOptions options;
  options.database = {base::kWhitelistDbPath};
  // An empty scan list line then splits into one field and is reported as malformed.
  options.skip_empty_lines = false;
  options.report_malformed_lines = true;
  return options;
}

}  // namespace whitelist
