// Bounds-checked reads over the bytes of an untrusted file. A read past the
// end throws format_error, which analyze_file turns into one line.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tessarin::analysis {

struct format_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct byte_view {
  const uint8_t *data = nullptr;
  uint64_t size = 0;

  bool contains(uint64_t offset, uint64_t length) const {
    return offset <= size && length <= size - offset;
  }

  byte_view sub(uint64_t offset, uint64_t length, const char *what) const {
    if (!contains(offset, length)) throw format_error(std::string("truncated or corrupted: ") + what + " lies outside the file");
    return {data + offset, length};
  }

  template <typename T>
  T read(uint64_t offset, const char *what) const {
    if (!contains(offset, sizeof(T))) throw format_error(std::string("truncated or corrupted: ") + what + " lies outside the file");
    T v;
    std::memcpy(&v, data + offset, sizeof v);  // little-endian host, little-endian formats
    return v;
  }

  uint8_t u8(uint64_t o, const char *what) const { return read<uint8_t>(o, what); }
  uint16_t u16(uint64_t o, const char *what) const { return read<uint16_t>(o, what); }
  uint32_t u32(uint64_t o, const char *what) const { return read<uint32_t>(o, what); }
  uint64_t u64(uint64_t o, const char *what) const { return read<uint64_t>(o, what); }
};

}  // namespace tessarin::analysis
