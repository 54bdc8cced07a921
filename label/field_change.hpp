// What a field setter makes of a label, shared by the setters of one file (label.cpp) and the
// tree walks (label_tree.cpp), which change two fields of a file with one read and one write.
#pragma once

#include <string>

#include "base/label_format.hpp"
#include "util/file_at.hpp"

namespace label {

// A label as a read gave it: its length, or -1 and the read's errno.
struct ReadLabel {
  std::string text;
  int length = -1;
  int error = 0;
};

ReadLabel read_label(const util::FileAt& file);

// What setting `field` to `value` makes of the label `read`: the label to write, or the errno it
// fails with (and writes nothing): EINVAL for a value the field does not accept or a label that
// does not hold exactly three fields, ERANGE for a label too long to read back.
struct FieldChange {
  std::string label;
  int error = 0;
};

FieldChange change_field(const ReadLabel& read, base::LabelField field, const std::string& value);

}  // namespace label
