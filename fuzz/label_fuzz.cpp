// The label field readers and label_replace_field over arbitrary attribute values: the value
// is put on a scratch file as its security.halvo attribute and read back through every reader,
// and a field of it is replaced by an arbitrary value.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/xattr.h>

#include <algorithm>
#include <string>

#include "base/paths.hpp"
#include "fuzz/scratch.hpp"
#include "label/label.hpp"

namespace {

const std::string& labelled_file() {
  static const std::string path = [] {
    std::string p = fuzz::scratch_dir() + "/labelled";
    fuzz::put_file(p, "");
    return p;
  }();
  return path;
}

void check_replace(char selector, const std::string& value, const std::string& text, int length) {
  auto replaced = label::label_replace_field(selector, value, text, length);
  if (!replaced) return;
  if (selector != 'i' && selector != 'p') fuzz::fail("a field replaced for an unknown selector");
  if (replaced->find('\0') != std::string::npos) fuzz::fail("a NUL inside a replaced label");
  // Three fields of at most 256 characters each.
  if (replaced->size() > 3 * 256 + 2) fuzz::fail("a replaced label longer than its fields");
  size_t colons = std::count(replaced->begin(), replaced->end(), ':');
  size_t value_colons = std::count(value.begin(), value.end(), ':');
  if (colons > 2 + value_colons) fuzz::fail("a replaced label with too many fields");
}

// Every reader hands out a part of the label that label_read gives.
void check_readers(const std::string& text) {
  const std::string& path = labelled_file();
  if (::lsetxattr(path.c_str(), base::kLabelXattrName, text.data(), text.size(), 0) != 0) return;
  std::string whole;
  int length = label::label_read(path, whole);
  if (length < 0) return;
  if (whole.size() > static_cast<size_t>(length)) fuzz::fail("label longer than its length");
  const label::FieldReader readers[] = {label::label_read_role, label::label_read_filepro,
                                        label::label_read_exectl};
  for (label::FieldReader reader : readers) {
    std::string field;
    if (reader(path, field) == 0 && whole.find(field) == std::string::npos) {
      fuzz::fail("a field that is not part of the label");
    }
  }
}

// A set field reads back as set; a refused value leaves the label as it was.
void check_setter(const std::string& value) {
  const std::string& path = labelled_file();
  std::string before;
  if (label::label_read(path, before) < 0) return;
  int result = label::label_set_role(path, value);
  std::string role, after;
  label::label_read(path, after);
  if (result == 0) {
    if (label::label_read_role(path, role) != 0 || role != value) fuzz::fail("role not stored");
  } else if (after != before) {
    fuzz::fail("a refused role changed the label");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  char selector = in.ConsumeBool() ? (in.ConsumeBool() ? 'i' : 'p') : in.ConsumeIntegral<char>();
  int length = in.ConsumeIntegralInRange<int>(-2, 400);
  std::string value = in.ConsumeRandomLengthString(300);
  std::string text = in.ConsumeRemainingBytesAsString();
  check_replace(selector, value, text, length);
  check_readers(text);
  check_setter(value);
  return 0;
}
