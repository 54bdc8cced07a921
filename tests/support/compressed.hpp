// Kernel modules in the compressed forms the kernel loads, made by the real compressors.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace testsupport {

// One compressed form: the end of a module's name and the tool that makes its content.
struct ModuleCompression {
  const char* suffix;  // ".ko.xz"
  const char* tool;    // run as `tool -c`, the content on standard input
};
inline constexpr ModuleCompression kModuleCompressions[] = {
    {".ko.xz", "xz"},
    {".ko.zst", "zstd"},
    {".ko.gz", "gzip"},
};

// `content` as `tool -c` writes it; nullopt when the tool cannot be run (the test skips).
std::optional<std::string> compressed(std::string_view tool, std::string_view content);

}  // namespace testsupport
