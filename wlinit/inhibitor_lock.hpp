// The shutdown lock logind hands out: held for as long as its descriptor stays open.
#pragma once

#include <QDBusUnixFileDescriptor>

namespace wlinit {

struct InhibitorLock {
  QDBusUnixFileDescriptor fd;
};

}  // namespace wlinit
