// The floor for halvo-init --init-whlist on one thread: for each scan list line the file's label
// read with one lgetxattr, and its row written with one prepared statement, all in one
// transaction. No lookup inside the root, no batching, no threads.
//
// Usage: halvo-bench-load-floor DATABASE LIST PREFIX   (rows take each path without PREFIX)
#include <sqlite3.h>
#include <sys/xattr.h>

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s DATABASE LIST PREFIX\n", argv[0]);
    return 2;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  sqlite3_stmt* insert = nullptr;
  sqlite3_exec(db, "begin;", nullptr, nullptr, nullptr);
  sqlite3_prepare_v2(db, "replace into exectl_whlist(path,hash,type,exectl) values(?,?,?,?)", -1,
                     &insert, nullptr);
  std::string prefix = argv[3];
  std::ifstream list(argv[2]);
  int failed = 0;
  for (std::string line; std::getline(list, line);) {
    size_t first = line.find(' '), last = line.rfind(' ');
    if (first == std::string::npos || first == last) continue;
    std::string path = line.substr(first + 1, last - first - 1);
    char label[256];
    ssize_t n = lgetxattr(path.c_str(), "security.halvo", label, sizeof label - 1);
    if (n < 0) {
      ++failed;
      continue;
    }
    std::string_view text(label, static_cast<size_t>(n));
    std::string_view exectl = text.substr(text.rfind(':') + 1);
    std::string_view row = std::string_view(path).substr(prefix.size());
    sqlite3_bind_text(insert, 1, row.data(), static_cast<int>(row.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, line.data(), static_cast<int>(first), SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, line.data() + last + 1, -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 4, exectl.data(), static_cast<int>(exectl.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) ++failed;
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "commit;", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  if (failed) std::fprintf(stderr, "%d rows failed\n", failed);
  return failed ? 1 : 0;
}
