// The label's text: the value of the `security.halvo` attribute (kLabelXattrName), three fields
// separated by ':' in the order role, filepro, exectl. The one place that splits a label into its
// fields, joins fields into a label and knows the values each field accepts. It lives here, below
// both the label library and the platform stand-in, because both read and write labels.
#pragma once

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace base {

// A field of the label, in the label's order.
enum class LabelField { role, filepro, exectl };

// What a file without the attribute reads as.
inline constexpr std::string_view kUnlabelled = "none:none:unknown";

// The values each field accepts. The exectl value kExectlCleared clears the field; the others set
// it.
inline constexpr std::string_view kExectlCleared = "unknown";
inline constexpr std::array<std::string_view, 3> kRoleValues = {"secadm", "audadm", "none"};
inline constexpr std::array<std::string_view, 3> kFileproValues = {"readonly", "verify", "none"};
inline constexpr std::array<std::string_view, 7> kExectlValues = {
    kExectlCleared, "original", "verified", "quorin", "parent", "script", "trusted"};

// The values of each field, in the label's order of the fields.
inline constexpr std::array<std::span<const std::string_view>, 3> kLabelValues = {
    kRoleValues, kFileproValues, kExectlValues};

// Whether `field` accepts `value`.
inline constexpr bool label_accepts(LabelField field, std::string_view value) {
  auto values = kLabelValues[static_cast<size_t>(field)];
  return std::find(values.begin(), values.end(), value) != values.end();
}

// A label split into its fields (views into the text it was parsed from), in the label's order.
struct LabelText {
  std::array<std::string_view, 3> fields;
  // The text held exactly three fields (two ':'). A text with one ':' or more than two still has
  // its fields read as the readers always read them: the role before the first ':', the exectl
  // after the last, the filepro between them (after the only ':' when there is one).
  bool exact = false;

  constexpr std::string_view& operator[](LabelField field) {
    return fields[static_cast<size_t>(field)];
  }
  constexpr std::string_view operator[](LabelField field) const {
    return fields[static_cast<size_t>(field)];
  }
};

// The fields of `text`; nullopt when it holds no ':' (no field can be read from it). Every byte
// counts, a NUL as any other.
inline constexpr std::optional<LabelText> parse_label(std::string_view text) {
  size_t first = text.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  size_t last = text.rfind(':');
  std::string_view filepro =
      first == last ? text.substr(first + 1) : text.substr(first + 1, last - first - 1);
  return LabelText{{text.substr(0, first), filepro, text.substr(last + 1)},
                   first != last && text.find(':', first + 1) == last};
}

// The label text of the three fields, as they are.
inline std::string format_label(const LabelText& label) {
  const auto& [role, filepro, exectl] = label.fields;
  std::string text;
  text.reserve(role.size() + filepro.size() + exectl.size() + 2);
  text.append(role).append(1, ':').append(filepro).append(1, ':').append(exectl);
  return text;
}

}  // namespace base
