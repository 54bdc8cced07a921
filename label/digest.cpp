#include "label/digest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/paths.hpp"
#include "platform/file_utils.h"
#include "util/fd.hpp"
#include "util/path_text.hpp"
#include "util/report.hpp"

namespace label {
namespace {

// Large reads keep the per-file cost down on big files; the digest does not depend on it.
constexpr size_t kReadBlock = 128 * 1024;

// Paths are digested up to their first NUL and at most base::kDigestedPathLimit characters.
std::string_view bounded_text(std::string_view text) {
  return util::bounded(text, base::kDigestedPathLimit);
}

// Home directories may be bind mounts of /data/home and /data/root; such files are whitelisted
// under their /data path, which is the one that stays the same for the module.
std::string logical_path_of(std::string_view logical) {
  std::string path(bounded_text(logical));
  if (path.compare(0, 5, "/home") == 0 || path.compare(0, 5, "/root") == 0) {
    std::string twin = util::bounded_join("/data", path, base::kPathBufferLimit);
    if (path_is_same(twin.c_str(), path.c_str()) == 1) return twin;
  }
  return path;
}

}  // namespace

Sm3::Sm3() {
  // libgcrypt must be initialised once per process before its first use, from any thread.
  static const bool initialised = [] {
    if (!gcry_check_version(GCRYPT_VERSION)) return false;
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  gcry_md_hd_t hd = nullptr;
  if (initialised && gcry_md_open(&hd, GCRY_MD_SM3, 0) == 0) hd_.reset(hd);
}

void Sm3::update(const void* data, size_t size) {
  if (size > 0) gcry_md_write(hd_.get(), data, size);
}

bool Sm3::finish(RawDigest& out) {
  if (gcry_md_get_algo_dlen(GCRY_MD_SM3) != out.size()) return false;
  const unsigned char* digest = gcry_md_read(hd_.get(), GCRY_MD_SM3);
  if (!digest) return false;
  std::memcpy(out.data(), digest, out.size());
  return true;
}

Sm3Evp::Sm3Evp() {
  const EVP_MD* md = EVP_sm3();
  if (!md) return;
  ctx_.reset(EVP_MD_CTX_new());
  if (ctx_ && EVP_DigestInit_ex(ctx_.get(), md, nullptr) != 1) ctx_.reset();
}

void Sm3Evp::update(const void* data, size_t size) {
  if (size > 0) EVP_DigestUpdate(ctx_.get(), data, size);
}

bool Sm3Evp::finish(RawDigest& out) {
  unsigned int len = 0;
  return EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) == 1 && len == out.size();
}

std::string digest_hex(std::span<const uint8_t> digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(digest.size() * 2, '\0');
  for (size_t i = 0; i < digest.size(); ++i) {
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 0xf];
  }
  return text;
}

namespace {

char* read_block() {
  thread_local std::unique_ptr<char[]> block(new char[kReadBlock]);
  return block.get();
}

// Reads up to a block, going on after a signal; the count, or -1.
ssize_t read_some(int fd, char* buf) {
  for (;;) {
    ssize_t n = ::read(fd, buf, kReadBlock);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Digests `head`, the rest of the file from where its reads stand, and the logical path.
std::optional<std::string> digest_rest(int fd, const std::string& path, std::string_view head,
                                       const std::string& logical_path) {
  Sm3 sm3;
  if (!sm3.ok()) {
    util::report(util::Kind::error, "Failed to get sm3 algo\n");
    return std::nullopt;
  }
  sm3.update(head.data(), head.size());
  // A read shorter than a block ended the file; a read error ends its bytes like its end does.
  if (head.size() == kReadBlock) {
    char* block = read_block();
    for (;;) {
      ssize_t n = read_some(fd, block);
      if (n <= 0) break;
      sm3.update(block, static_cast<size_t>(n));
      if (static_cast<size_t>(n) < kReadBlock) break;
    }
  }
  sm3.update(logical_path.data(), logical_path.size());
  RawDigest raw;
  if (!sm3.finish(raw)) {
    util::report(util::Kind::error, "Failed to get sm3 value for %s\n", path.c_str());
    return std::nullopt;
  }
  return digest_hex(raw);
}

std::optional<std::string> not_opened(const std::string& path) {
  util::report(util::Kind::error, "Failed to open [%s]!\n", path.c_str());
  return std::nullopt;
}

}  // namespace

std::optional<std::string> file_digest(const std::string& path,
                                       std::optional<std::string_view> logical) {
  auto file = util::open_path(path);
  if (file && file->is_link()) {
    // The file a link names is digested, as an open of the path would read it.
    file = util::Root().open(path, util::LastLink::follow);
  }
  if (!file) return not_opened(path);
  return file_digest(*file, path, {}, logical);
}

std::optional<std::string> file_digest(const util::FileAt& file, const std::string& path,
                                       std::string_view head,
                                       std::optional<std::string_view> logical) {
  if (!file.is_regular() || !file.readable) return not_opened(path);
  std::string logical_path = logical_path_of(logical ? *logical : std::string_view(path));
  if (head.empty()) {
    char* block = read_block();
    ssize_t n = read_some(file.fd.get(), block);
    head = std::string_view(block, n > 0 ? static_cast<size_t>(n) : 0);
  }
  return digest_rest(file.fd.get(), path, head, logical_path);
}

int type_and_digest(const util::FileAt& file, const std::string& path, unsigned max_type,
                    std::optional<std::string_view> logical, std::optional<std::string>& digest) {
  if (!file.is_regular()) return parse_file_type_fd(file.fd.get(), path.c_str());
  if (!file.readable) return -1;
  char* block = read_block();
  ssize_t n = read_some(file.fd.get(), block);
  if (n < 0) return -1;
  auto size = static_cast<size_t>(n);
  int type = parse_file_type_buf(file.fd.get(), path.c_str(),
                                 reinterpret_cast<const unsigned char*>(block), size);
  if (static_cast<unsigned>(type) > max_type) return type;
  std::string logical_path = logical_path_of(logical ? *logical : std::string_view(path));
  digest = digest_rest(file.fd.get(), path, std::string_view(block, size), logical_path);
  return type;
}

int string_digest(std::string_view text, RawDigest& out) {
  Sm3 sm3;
  if (!sm3.ok()) {
    util::report(util::Kind::error, "Failed to get sm3 algo\n");
    return -1;
  }
  std::string_view bounded = bounded_text(text);
  sm3.update(bounded.data(), bounded.size());
  if (!sm3.finish(out)) {
    util::report(util::Kind::error, "Failed to get sm3 value for %s\n", std::string(text).c_str());
    return -1;
  }
  return 0;
}

}  // namespace label
