// The directory listings of the whitelist service's temp directory walks.
#pragma once

#include <QFileInfoList>
#include <QString>

namespace wlinit {

// The regular files of `dir` and the links to them, sorted by name without regard to case.
// Hidden names, special files and dangling links are left out.
QFileInfoList list_files(const QString& dir);
// The subdirectories of `dir` in the same order, without "." and "..", hidden names and links
// to directories (which are never descended into).
QFileInfoList list_subdirs(const QString& dir);

}  // namespace wlinit
