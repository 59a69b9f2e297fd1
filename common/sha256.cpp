#include "common/sha256.h"

#include <openssl/evp.h>

#include <new>

namespace tessarin {
namespace {

EVP_MD_CTX *context(void *p) { return static_cast<EVP_MD_CTX *>(p); }

}  // namespace

sha256::sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(context(ctx_), EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(context(ctx_));
    throw std::bad_alloc();
  }
}

sha256::~sha256() { EVP_MD_CTX_free(context(ctx_)); }

void sha256::update(const void *data, size_t size) {
  if (size > 0) EVP_DigestUpdate(context(ctx_), data, size);
}

sha256::digest sha256::finish() {
  digest d{};
  unsigned length = 0;
  EVP_DigestFinal_ex(context(ctx_), d.data(), &length);
  EVP_DigestInit_ex(context(ctx_), EVP_sha256(), nullptr);
  return d;
}

sha256::digest sha256::of(const void *data, size_t size) {
  digest d{};
  unsigned length = 0;
  EVP_Digest(data, size, d.data(), &length, EVP_sha256(), nullptr);
  return d;
}

std::string sha256::hex(const digest &d) {
  static const char digits[] = "0123456789abcdef";
  std::string out(d.size() * 2, '0');
  for (size_t i = 0; i < d.size(); ++i) {
    out[2 * i] = digits[d[i] >> 4];
    out[2 * i + 1] = digits[d[i] & 15];
  }
  return out;
}

}  // namespace tessarin
