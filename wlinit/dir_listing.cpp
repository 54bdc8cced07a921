/*
 * Lists one directory level through QDir; a missing or unreadable directory gives an empty list.
 */
#include "wlinit/dir_listing.hpp"

#include <QDir>

namespace wlinit {

QFileInfoList list_files(const QString& dir) {
  return QDir(dir).entryInfoList(QDir::Files, QDir::Name | QDir::IgnoreCase);
}

QFileInfoList list_subdirs(const QString& dir) {
  // Leaving links out keeps a recursive caller from looping.
  return QDir(dir).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks,
                                 QDir::Name | QDir::IgnoreCase);
}

}  // namespace wlinit
