// The label of a file: the value of its `security.halvo` attribute (base::kLabelXattrName),
// three fields separated by ':' (role, filepro, exectl). Every operation works on the path
// itself: a symbolic link's own label is read and written, never its target's. Results are 0 (or
// a length) on success and -1 with errno set on failure. Each operation comes in two forms: on a
// path, which is looked up once and then worked on through one handle, and on a file already open
// (util::FileAt), as a walk or a lookup under another root gives it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/file_at.hpp"
#include "util/progress.hpp"

namespace label {

// What a file without the attribute reads as.
inline constexpr std::string_view kUnlabelled = "none:none:unknown";

// A field reader: path in, field text out.
using FieldReader = int (*)(const std::string& path, std::string& out);
// A field setter: path and value in.
using FieldSetter = int (*)(const std::string& path, const std::string& value);
// The same on an open file.
using FileReader = int (*)(const util::FileAt& file, std::string& out);
using FileSetter = int (*)(const util::FileAt& file, const std::string& value);
// A setter with the directory rule on an open file; `path` names it in messages.
using TreeSetter = int (*)(const util::FileAt& file, const std::string& path,
                           const std::string& value);

// The whole label of `path`; returns its length. A label of 256 bytes or more cannot be read
// (ERANGE).
int label_read(const std::string& path, std::string& label);
// The text before the first ':'.
int label_read_role(const std::string& path, std::string& out);
// The text between the first and the last ':' (after the only ':' when there is one).
int label_read_filepro(const std::string& path, std::string& out);
// The text after the last ':'.
int label_read_exectl(const std::string& path, std::string& out);

int label_write(const std::string& path, std::string_view label);

int label_read(const util::FileAt& file, std::string& label);
int label_read_role(const util::FileAt& file, std::string& out);
int label_read_filepro(const util::FileAt& file, std::string& out);
int label_read_exectl(const util::FileAt& file, std::string& out);
int label_write(const util::FileAt& file, std::string_view label);

// The attribute of the file open as `file` exactly as it is (nullopt: the file has none), and the
// same value put back (nullopt removes the attribute), through the handle: for undoing a change
// that could not be completed. 0, or -1 with errno set.
int label_save(const util::FileAt& file, std::optional<std::string>& saved);
int label_put_back(const util::FileAt& file, const std::optional<std::string>& saved);

// The label with its role field ('i') or filepro field ('p') replaced by `value`; nullopt when
// the first `length` bytes of `label` do not hold exactly three fields.
std::optional<std::string> label_replace_field(char selector, std::string_view value,
                                               std::string_view label, int length);

// Role: "secadm", "audadm", "none". Filepro: "readonly", "verify", "none". Other values fail
// with EINVAL before anything is read; a change that would make the label too long to read back
// (256 bytes or more) fails with ERANGE and leaves the label alone.
int label_set_role(const std::string& path, const std::string& value);
int label_set_filepro(const std::string& path, const std::string& value);
// "unknown" clears the exectl field; "original", "verified", "quorin", "parent", "script" and
// "trusted" set it, through the module's scene library.
int label_set_exectl(const std::string& path, const std::string& value);
int label_set_role(const util::FileAt& file, const std::string& value);
int label_set_filepro(const util::FileAt& file, const std::string& value);
int label_set_exectl(const util::FileAt& file, const std::string& value);

// Labels `file` as a new original file, as halvo-init --set-xattr does: the exectl field
// "original", and the role and filepro fields "none" where it had no label yet (a file that kept
// its inode keeps them). 0, or -1 with errno set. `was_unlabelled`, when given, says whether the
// file had no label before: then the whole label is this call's.
int label_as_original(const util::FileAt& file, bool* was_unlabelled = nullptr);

// Labels `file` as halvo-init --set-xattr labels each file of a tree: the exectl field
// "original", then the role and filepro fields "none", whatever they were. 0, or -1 with errno
// set by the first change that failed (the others are still made).
int label_as_set_xattr(const util::FileAt& file);

// As the setters above, but a directory has every file of its listing set, each failure
// reported on standard error; the result is that of the last entry (0 for an empty listing).
// The directory is walked through descriptors: nothing below it is looked up from the top again,
// so no one who owns a part of the tree can send the walk outside it.
// Each file of a directory set counts once on `progress`, when given.
int label_set_role_path(const std::string& path, const std::string& value,
                        util::Progress* progress = nullptr);
int label_set_filepro_path(const std::string& path, const std::string& value,
                           util::Progress* progress = nullptr);
int label_set_exectl_path(const std::string& path, const std::string& value,
                          util::Progress* progress = nullptr);
// label_set_role_path(path, role) and then, when its result is not negative,
// label_set_filepro_path(path, filepro): the same labels, messages (in the same order) and
// result, with each file's label read once and written once.
int label_set_role_filepro_path(const std::string& path, const std::string& role,
                                const std::string& filepro, util::Progress* progress = nullptr);
// The file a tree setter on `path` of the system `root` starts from: the path's own entry, or
// the directory it is a link to.
std::optional<util::FileAt> open_tree(const util::Root& root, std::string_view path);
int label_set_role_path(const util::FileAt& file, const std::string& path,
                        const std::string& value);
int label_set_filepro_path(const util::FileAt& file, const std::string& path,
                           const std::string& value);
int label_set_exectl_path(const util::FileAt& file, const std::string& path,
                          const std::string& value);

}  // namespace label
