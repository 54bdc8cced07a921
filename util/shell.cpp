#include "util/shell.hpp"

namespace util {

std::string shell_quote(std::string_view text) {
  std::string word = "'";
  for (char c : text) {
    // A quote cannot stand inside single quotes: close them, add an escaped quote, reopen.
    if (c == '\'') {
      word += "'\\''";
    } else {
      word += c;
    }
  }
  word += '\'';
  return word;
}

}  // namespace util
