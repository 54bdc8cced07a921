// Every test binary runs in a mount namespace of its own, so the mounts that sandboxes make are
// private to it and disappear with it.
#include <gtest/gtest.h>

#include "tests/support/sandbox.hpp"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testsupport::enter_private_mount_namespace();
  return RUN_ALL_TESTS();
}
