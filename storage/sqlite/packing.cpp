#include "storage/sqlite/packing.h"

#include <zstd.h>

#include <new>

namespace tessarin::storage::sqlite {

packer::packer() : context_(ZSTD_createCCtx()) {
  if (!context_) throw std::bad_alloc();
}

packer::~packer() { ZSTD_freeCCtx(context_); }

bool packer::pack(const uint8_t *data, size_t n, std::string &out) {
  // Streamed into out as it grows: a part in flight holds about its packed
  // size, not the bound for bytes that do not pack.
  ZSTD_CCtx_reset(context_, ZSTD_reset_session_only);
  if (ZSTD_isError(ZSTD_CCtx_setParameter(context_, ZSTD_c_compressionLevel, 1)) ||
      ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(context_, n)))
    return false;
  out.clear();
  ZSTD_inBuffer in{data, n, 0};
  constexpr size_t step = size_t{64} << 10;
  for (;;) {
    size_t used = out.size();
    if (used >= n) return false;
    out.resize(used + step);
    ZSTD_outBuffer o{out.data(), out.size(), used};
    size_t left = ZSTD_compressStream2(context_, &o, &in, ZSTD_e_end);
    if (ZSTD_isError(left)) return false;
    out.resize(o.pos);
    if (left == 0) return out.size() < n;
  }
}

bool unpack(const char *packed, size_t n, uint8_t *out, size_t size) {
  size_t got = ZSTD_decompress(out, size, packed, n);
  return !ZSTD_isError(got) && got == size;
}

}  // namespace tessarin::storage::sqlite
