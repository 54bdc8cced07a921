#include "wlinit/reporting.hpp"

#include <QtGlobal>
#include <string>

#include "platform/log.h"

namespace wlinit {
namespace {

// The file name that the service's log records carry.
constexpr const char* kLogFile = "HalvoWhlistInitProc";

void write(util::Kind kind, const util::LogSite* site, std::string_view text) {
  if (site != nullptr) {
    halvo_log_v2(3, 10, 0, site->function, kLogFile, site->line, "%.*s",
                 static_cast<int>(text.size()), text.data());
    return;
  }
  if (kind == util::Kind::debug) {
    // The inhibitor's trace belongs to the framework's message log, whose logging rules may
    // silence it; every other message goes to standard error itself. The message log ends every
    // message with a line end of its own.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    qDebug("%.*s", static_cast<int>(text.size()), text.data());
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

util::Reporting service_reporting() { return {.diagnostics = true, .write = &write}; }

}  // namespace wlinit
