// halvo-wlinit: brings the whitelist database up to date when the module is enabled and the
// relabel status says work is pending. Takes no arguments; always exits with status 0.
#include <QCoreApplication>
#include <cstdio>

#include "label/diag.hpp"
#include "platform/scene.h"
#include "wlinit/whlist_init_proc.hpp"

int main(int argc, char** argv) {
  if (halvo_scene_getstatus() == 0) {
    std::fputs("Halvo is disabled\n", stderr);
    return 0;
  }
  // The D-Bus binding wants an application object; no event loop is ever run.
  QCoreApplication app(argc, argv);
  label::set_diagnostics(true);
  wlinit::HalvoWhlistInitProc proc;
  proc.run_halvoWhlistInit();
  return 0;
}
