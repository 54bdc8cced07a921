/*
 * Moves text in and out of fixed-size char fields by explicit lengths, zeroing the bytes that the
 * text leaves free.
 */
#include "devctl/bounded_string.hpp"

#include <algorithm>
#include <cstring>

namespace devctl {

size_t scan_fields(std::string_view line, char delim, std::span<const FieldBuffer> fields) {
  for (const FieldBuffer& f : fields) {
    if (f.size > 0) std::memset(f.buf, 0, f.size);
  }
  size_t stored = 0;
  size_t pos = 0;
  for (const FieldBuffer& f : fields) {
    size_t end = line.find(delim, pos);
    if (end == std::string_view::npos) end = line.size();
    size_t len = end - pos;
    // Equality is refused too, as the NUL needs a byte: a buffer of 2 takes one character.
    if (len == 0 || len >= f.size) break;
    std::memcpy(f.buf, line.data() + pos, len);
    ++stored;
    // Going on would set pos past the line's end, and end - pos would wrap around.
    if (end == line.size()) break;
    pos = end + 1;
  }
  return stored;
}

void copy_bounded(char* dest, size_t size, std::string_view src) {
  if (size == 0) return;
  size_t len = std::min(src.size(), size - 1);
  std::memcpy(dest, src.data(), len);
  std::memset(dest + len, 0, size - len);
}

std::string_view field_text(const char* field, size_t size) {
  return std::string_view(field, ::strnlen(field, size));
}

}  // namespace devctl
