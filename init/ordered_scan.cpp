/*
 * Counts online processors, falling back to one thread when sysconf fails.
 */
#include "init/ordered_scan.hpp"

#include <unistd.h>

namespace init {

unsigned scan_threads() {
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

}  // namespace init
