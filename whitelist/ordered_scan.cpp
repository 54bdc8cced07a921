/*
 * Derives the thread count from the online processors.
 */
#include "whitelist/ordered_scan.hpp"

#include <unistd.h>

namespace whitelist {

unsigned scan_threads() {
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 on failure; one thread remains.
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

}  // namespace whitelist
