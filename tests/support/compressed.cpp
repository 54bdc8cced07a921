/*
 * Runs a compressor through the shell on files in a temporary directory; any result but 0, a
 * missing tool's included, gives nullopt.
 */
#include "tests/support/compressed.hpp"

#include "tests/support/sandbox.hpp"

namespace testsupport {

std::optional<std::string> compressed(std::string_view tool, std::string_view content) {
  TempDir dir;
  write_file(dir / "in", content);
  if (sh(std::string(tool) + " -c <" + dir / "in" + " >" + dir / "out" + " 2>/dev/null") != 0) {
    return std::nullopt;
  }
  return read_file(dir / "out");
}

}  // namespace testsupport
