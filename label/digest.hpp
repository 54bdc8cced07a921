// SM3 digests of files as the whitelist identifies them: over the file's bytes followed by the
// file's logical path, so the same content under another path gives another digest.
#pragma once

#include <gcrypt.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/file_at.hpp"

namespace label {

using RawDigest = std::array<uint8_t, 32>;

// One SM3 computation with libgcrypt, whose SM3 is the fastest on this platform. Move-only;
// one per thread.
class Sm3 {
 public:
  Sm3();
  // False when the SM3 algorithm or a context could not be had.
  bool ok() const { return hd_ != nullptr; }
  void update(const void* data, size_t size);
  // The digest; false when the algorithm did not give 32 bytes.
  bool finish(RawDigest& out);

 private:
  struct HdClose {
    void operator()(gcry_md_hd_t hd) const { gcry_md_close(hd); }
  };
  std::unique_ptr<gcry_md_handle, HdClose> hd_;
};

// The same computation through OpenSSL's EVP interface: the reference the fast one is checked
// against.
class Sm3Evp {
 public:
  Sm3Evp();
  bool ok() const { return ctx_ != nullptr; }
  void update(const void* data, size_t size);
  bool finish(RawDigest& out);

 private:
  struct CtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx_;
};

// The lower-case hex text of `digest` (64 characters for an SM3 digest).
std::string digest_hex(std::span<const uint8_t> digest);

// The digest text of the file opened at `path`, with `logical` (or `path` itself) as the path
// digested after its bytes. A logical path under /home or /root whose twin under /data is the
// same file is digested as that /data path. nullopt, with a message on standard error, when the
// file cannot be read or the digest not computed. Safe to call from several threads.
std::optional<std::string> file_digest(const std::string& path,
                                       std::optional<std::string_view> logical = std::nullopt);

// As file_digest, over the regular file open as `file`, which `path` names in messages: `head`,
// the bytes already read from its start, and the rest of it. Anything but a regular file is
// never read: nullopt with the open message.
std::optional<std::string> file_digest(const util::FileAt& file, const std::string& path,
                                       std::string_view head,
                                       std::optional<std::string_view> logical = std::nullopt);

// Types the file open as `file` (with `path` naming it, for a kernel module's ".ko") and, when
// its type index is at most `max_type`, digests it over the same reads: the file is read once.
// The type index, or -1; `digest` is set only for a type that was digested.
int type_and_digest(const util::FileAt& file, const std::string& path, unsigned max_type,
                    std::optional<std::string_view> logical, std::optional<std::string>& digest);

// The raw SM3 digest of `text` (up to its first NUL, at most 4097 characters) into `out`.
// 0, or -1 with a message on standard error.
int string_digest(std::string_view text, RawDigest& out);

}  // namespace label
