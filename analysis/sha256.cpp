#include "analysis/sha256.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

namespace tessarin::analysis {
namespace {

struct md_context {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  ~md_context() { EVP_MD_CTX_free(ctx); }
};

std::string to_hex(const unsigned char *digest, unsigned length) {
  static const char digits[] = "0123456789abcdef";
  std::string out(length * 2, '0');
  for (unsigned i = 0; i < length; ++i) {
    out[2 * i] = digits[digest[i] >> 4];
    out[2 * i + 1] = digits[digest[i] & 15];
  }
  return out;
}

}  // namespace

std::string sha256_hex(const uint8_t *data, size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr);
  return to_hex(digest, length);
}

std::optional<std::string> sha256_file(const std::string &path, std::string &error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = std::string("cannot open: ") + std::strerror(errno);
    return std::nullopt;
  }
  md_context md;
  if (!md.ctx || EVP_DigestInit_ex(md.ctx, EVP_sha256(), nullptr) != 1) {
    error = "cannot compute SHA-256";
    return std::nullopt;
  }
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    std::streamsize got = in.gcount();
    if (got > 0) EVP_DigestUpdate(md.ctx, buffer.data(), static_cast<size_t>(got));
  }
  if (in.bad()) {
    error = "read error";
    return std::nullopt;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_DigestFinal_ex(md.ctx, digest, &length);
  return to_hex(digest, length);
}

}  // namespace tessarin::analysis
