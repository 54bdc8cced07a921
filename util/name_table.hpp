#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace util {

// The names of a closed set of values, written once: every user turns a value into its name,
// or a name back into its value, through the one table.
template <typename Key, std::size_t N>
struct NameTable {
  std::array<std::pair<Key, const char*>, N> entries;
  // The name of a value outside the set (a status read from a file, an unknown file type).
  const char* other;

  constexpr const char* name(Key key) const {
    for (const auto& [k, n] : entries)
      if (k == key) return n;
    return other;
  }

  constexpr std::optional<Key> key(std::string_view name) const {
    for (const auto& [k, n] : entries)
      if (name == n) return k;
    return std::nullopt;
  }
};

template <typename Key, std::size_t N>
constexpr NameTable<Key, N> name_table(const std::pair<Key, const char*> (&entries)[N],
                                       const char* other = "") {
  NameTable<Key, N> table{{}, other};
  for (std::size_t i = 0; i < N; ++i) table.entries[i] = entries[i];
  return table;
}

}  // namespace util
