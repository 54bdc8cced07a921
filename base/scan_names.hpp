// How the whitelist service's work in the temp directory is named: the scan inputs that the dpkg
// hook (and anyone else) leaves there, the scan list written for each, and which scan lists the
// service loads. The hook, the service, halvo-init and halvoctl all name them from here, so that
// what one writes is what the other takes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "base/paths.hpp"

namespace base {

// A scan input is an entry of the temp directory whose name begins with kScanInputNamePrefix;
// kScanInputPathPrefix is the same as a path.
inline constexpr std::string_view kScanInputNamePrefix = "scan_";
inline constexpr const char* kScanInputPathPrefix = "/etc/halvo/tmp/scan_";
// A numbered scan input: the prefix and a decimal number of at least kScanInputMinDigits digits
// (zero-padded) and at most kScanInputNumberDigits. Only the scan lists of numbered inputs are
// loaded: the service loads a scan list when its whole name matches kLoadedScanListPattern,
// which names the same widths.
inline constexpr size_t kScanInputMinDigits = 4;
inline constexpr size_t kScanInputNumberDigits = 10;
inline constexpr long kScanInputNumberMax = 9999999999;
static_assert(std::char_traits<char>::length("9999999999") == kScanInputNumberDigits);
// The scan list of an input is named kScanListPrefix and the input's name, beside it.
inline constexpr std::string_view kScanListPrefix = "list_";
inline constexpr const char* kLoadedScanListPattern = "list_scan_[0-9]{4,10}";

namespace scan_names_detail {
inline bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}
}  // namespace scan_names_detail

// The name of numbered scan input `number` (not negative): the prefix and the number, at least
// kScanInputMinDigits digits wide.
inline std::string scan_input_name(long number) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%0*ld", static_cast<int>(kScanInputMinDigits), number);
  return std::string(kScanInputNamePrefix) + digits;
}

// The number of a scan input named `name`: the prefix and up to kScanInputNumberDigits digits
// (any number of them, from none: the width of a name is checked where it is loaded). Nothing for
// any other name.
inline std::optional<long> scan_input_number(std::string_view name) {
  if (!name.starts_with(kScanInputNamePrefix)) return std::nullopt;
  std::string_view digits = name.substr(kScanInputNamePrefix.size());
  if (digits.size() > kScanInputNumberDigits || !scan_names_detail::all_digits(digits)) {
    return std::nullopt;
  }
  long number = 0;
  for (char c : digits) number = number * 10 + (c - '0');
  return number;
}

// The name of the scan list written for the input named `input_name` (the input's last path
// component), held in a path buffer as the system's always was.
inline std::string scan_list_name(std::string_view input_name) {
  return std::string(kScanListPrefix) + std::string(input_name.substr(0, kPathBufferLimit));
}

}  // namespace base
