/*
 * Puts the steps of each mode in order and leaves the reading, labelling and loading to the label
 * and whitelist code. Both modes that load the database ask database_inside_target first, so no
 * load starts when the database leads out of the target system. The options pass through
 * unchanged, so each step of a run sees the same root and database.
 */
#include "init/load_modes.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/paths.hpp"
#include "label/special_lists.hpp"
#include "label/whitelist_db.hpp"
#include "platform/file_utils.h"
#include "util/path_text.hpp"
#include "util/report.hpp"
#include "whitelist/loaders.hpp"
#include "whitelist/ordered_scan.hpp"
#include "whitelist/scan_list.hpp"

namespace init {
namespace {

using whitelist::LoadOptions;

// The last component of `path`, as the XPG basename gives it.
std::string last_component(std::string_view path) {
  if (path.empty()) return ".";
  // Trailing slashes go first: for "/a/b//" `end` is 3, which leaves "/a/b" and gives "b".
  size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return "/";
  return std::string(util::base_name(path.substr(0, end + 1)));
}

void load_list(const LoadOptions& options, const label::SpecialList& list) {
  whitelist::halvo_whlist_init_special_list(options, list.path, list.reader);
}

}  // namespace

bool database_inside_target(const LoadOptions& options) {
  if (!options.database.leads_out) return true;
  const char* prefix = options.root.prefix().c_str();
  util::report(util::Kind::error,
               "halvo-init: %s%s is a link that leads out of %s: the whitelist database is not "
               "opened\n",
               prefix, base::kWhitelistDbPath, prefix);
  return false;
}

bool scan_mode(const std::string& input, const std::string& outdir, const LoadOptions& options) {
  if (outdir.empty() || !path_is_dir(outdir.c_str())) return false;
  // Directory and name are bounded separately, so a long directory cannot use up the room of the
  // name. Input "/tmp/in.txt" with outdir "/out" gives "/out/list_in.txt".
  std::string output = std::string(util::bounded(outdir, base::kPathBufferLimit)) + "/list_" +
                       std::string(util::bounded(last_component(input), base::kPathBufferLimit));
  util::Progress progress("scanning");
  whitelist::halvo_whlist_printf(options, input, output, whitelist::scan_threads(), &progress);
  return true;
}

void init_whlist_mode(const LoadOptions& options, const std::vector<std::string>& files,
                      bool relabel_exectl) {
  if (!database_inside_target(options)) return;
  for (const std::string& file : files) whitelist::halvo_whlist_init_default(options, file);
  for (const label::SpecialList* list :
       label::special_lists(label::ListUse::load, relabel_exectl)) {
    load_list(options, *list);
  }
  // Set last, once every load has been tried; the outcome of the loads is not checked here.
  label::set_relabel_flag(options.database.path);
}

void relabel_special_mode(const LoadOptions& options) {
  // Labelling comes before the database check, so the files get their labels even when the
  // database is refused.
  for (const label::SpecialList* list : label::special_lists(label::ListUse::label)) {
    label::label_list(options.root, *list);
  }
  if (!database_inside_target(options)) return;
  for (const label::SpecialList* list : label::special_lists(label::ListUse::load)) {
    load_list(options, *list);
  }
}

}  // namespace init
