// SHA-256 from nettle: a small library (its resident pages cost a run a
// tenth of OpenSSL's libcrypto's), with the CPU's SHA extensions where
// present.
#include "common/sha256.h"

#include <nettle/sha2.h>

namespace tessarin {

struct sha256::context {
  sha256_ctx state;
};

sha256::sha256() : ctx_(new context) { sha256_init(&ctx_->state); }

sha256::~sha256() { delete ctx_; }

void sha256::update(const void *data, size_t size) {
  // nettle reads nothing for a size of zero, but a null pointer is not ours to pass on.
  if (size > 0) sha256_update(&ctx_->state, size, static_cast<const uint8_t *>(data));
}

sha256::digest sha256::finish() {
  digest d{};
  sha256_digest(&ctx_->state, d.size(), d.data());  // also starts the next digest
  return d;
}

sha256::digest sha256::of(const void *data, size_t size) {
  sha256 md;
  md.update(data, size);
  return md.finish();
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
