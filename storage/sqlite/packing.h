// How parts of segment bytes are packed in the file: zstd at its fastest
// level, which takes machine code to about a third. A part is stored packed
// only when that makes it smaller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

struct ZSTD_CCtx_s;

namespace tessarin::storage::sqlite {

// One per thread: its state is reused from part to part.
class packer {
 public:
  packer();
  ~packer();
  packer(const packer &) = delete;
  packer &operator=(const packer &) = delete;

  // Packs [data, data + n) into a buffer of its own in out; returns the
  // packed length, or 0 (and no buffer) when that would not be smaller.
  size_t pack(const uint8_t *data, size_t n, std::unique_ptr<char[]> &out);

 private:
  ZSTD_CCtx_s *context_;
};

// Unpacks [packed, packed + n) into exactly `size` bytes at out; false
// when the bytes are not a packed form of that many.
bool unpack(const char *packed, size_t n, uint8_t *out, size_t size);

}  // namespace tessarin::storage::sqlite
