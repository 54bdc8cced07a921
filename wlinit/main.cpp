// halvo-wlinit: brings the whitelist database up to date when the module is enabled and the
// relabel status says work is pending. Run without arguments, it always exits with status 0;
// --help and --version only print, and any other argument is refused with status 1.
#include <QCoreApplication>
#include <cstdio>
#include <string_view>

#include "platform/scene.h"
#include "wlinit/reporting.hpp"
#include "wlinit/whlist_init_proc.hpp"

namespace {

constexpr const char* kUsage =
    "Usage: halvo-wlinit [--help | --version]\n"
    "Brings the whitelist database of the halvo security module up to date; run at boot by\n"
    "halvo-wlinit.service. Without arguments it runs the service.\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n";

}  // namespace

int main(int argc, char** argv) {
  // The service runs as root over the whole system: an argument it does not know must not start
  // it.
  if (argc > 1) {
    std::string_view arg = argv[1];
    if (argc == 2 && arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (argc == 2 && arg == "--version") {
      std::printf("halvo-wlinit %s\n", HALVO_VERSION);
      return 0;
    }
    std::fputs(kUsage, stderr);
    return 1;
  }
  if (halvo_scene_getstatus() == 0) {
    std::fputs("Halvo is disabled\n", stderr);
    return 0;
  }
  // The D-Bus binding wants an application object; no event loop is ever run.
  QCoreApplication app(argc, argv);
  util::set_reporting(wlinit::service_reporting());
  wlinit::HalvoWhlistInitProc proc;
  proc.run_halvoWhlistInit();
  return 0;
}
