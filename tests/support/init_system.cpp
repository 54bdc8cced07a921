/*
 * Fills a ready sandbox with what halvo-init works on, then runs the program there. Paths are
 * given as seen inside the sandbox; the base class maps them to host paths for writing, and the
 * chrooted program opens them unchanged. A failed database or hard link aborts the test process.
 */
#include "tests/support/init_system.hpp"

#include <elf.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "tests/support/elf.hpp"
#include "tests/support/whitelist_db.hpp"

namespace testsupport {

InitSystem::InitSystem() {
  // When the base class made no root directory, host() yields the machine's own path, so nothing
  // may be written before this check.
  if (!unavailable().empty()) return;
  mkdir(kDataDir);
  make_db(kDbPath);
}

void InitSystem::make_db(std::string_view path) const {
  if (!make_whitelist_db(host(path))) std::abort();
}

std::vector<std::string> InitSystem::query(const std::string& sql, std::string_view db) const {
  return db_rows(host(db), sql);
}

void InitSystem::put_program(std::string_view path, std::string_view extra) const {
  write(path, elf_file(ET_EXEC) + std::string(extra), 0755);
}
void InitSystem::put_library(std::string_view path) const { write(path, elf_file(ET_DYN), 0644); }
void InitSystem::put_script(std::string_view path) const {
  write(path, "#!/bin/sh\nexit 0\n", 0755);
}
void InitSystem::put_kmodule(std::string_view path) const { write(path, elf_file(ET_REL), 0644); }
void InitSystem::put_other(std::string_view path) const { write(path, "plain text\n", 0644); }

std::vector<std::string> InitSystem::put_linked_programs(size_t count, size_t path_size) const {
  // Each round adds 201 characters, in names of 200 to stay below the usual limit of 255: for
  // path_size 400 the length goes 9, 210, 411.
  std::string dir = "/opt/many";
  while (dir.size() < path_size) dir.append("/").append(200, 'd');
  std::vector<std::string> paths;
  for (size_t i = 0; i < count; ++i) {
    paths.push_back(dir + "/f" + std::to_string(i));
    // put_program makes the directory and the file that the later names link to. link() refuses an
    // existing name, so repeating a call with the same path_size and a count above 1 aborts.
    if (i == 0) {
      put_program(paths[0]);
    } else if (::link(host(paths[0]).c_str(), host(paths[i]).c_str()) != 0) {
      std::abort();
    }
  }
  return paths;
}

void InitSystem::list(std::string_view name, const std::vector<std::string>& lines,
                      std::string_view root) const {
  std::string content;
  for (const auto& line : lines) content += line + "\n";
  write(std::string(root) + kDataDir + "/" + std::string(name), content);
}

RunResult InitSystem::init(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{testsupport::program("halvo-init")};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

std::string sm3_hex(std::string_view bytes, std::string_view logical) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestInit_ex(ctx.get(), EVP_sm3(), nullptr);
  // Both parts are hashed as one stream without a separator: "ab" with "c" gives the same digest
  // as "a" with "bc".
  EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size());
  EVP_DigestUpdate(ctx.get(), logical.data(), logical.size());
  EVP_DigestFinal_ex(ctx.get(), out, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    // High half first: byte 0xa5 becomes "a5".
    hex += kHex[out[i] >> 4];
    hex += kHex[out[i] & 0xf];
  }
  return hex;
}

}  // namespace testsupport
