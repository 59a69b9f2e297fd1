/*
 * Wraps zstd for part bytes: packer compresses through one reused context, while unpack needs none
 * and works in a single call.
 */
#include "storage/sqlite/packing.h"

#include <zstd.h>

#include <new>

namespace tessarin::storage::sqlite {

packer::packer() : context_(ZSTD_createCCtx()) {
  if (!context_) throw std::bad_alloc();
}

packer::~packer() { ZSTD_freeCCtx(context_); }

size_t packer::pack(const uint8_t *data, size_t n, std::unique_ptr<char[]> &out) {
  // Left uninitialised: only the pages the packed bytes reach are taken.
  out.reset(new char[n]);
  size_t got = ZSTD_compressCCtx(context_, out.get(), n, data, n, 1);
  // The output room is only n, so data that will not shrink may end as a zstd error, treated
  // alike.
  if (ZSTD_isError(got) || got >= n) {
    out.reset();
    return 0;
  }
  return got;
}

bool unpack(const char *packed, size_t n, uint8_t *out, size_t size) {
  size_t got = ZSTD_decompress(out, size, packed, n);
  return !ZSTD_isError(got) && got == size;
}

}  // namespace tessarin::storage::sqlite
