// Bounds-checked reads over the bytes of an untrusted file: a view that
// reads at an offset, and a cursor that reads from its front and advances.
// A read past the end throws bad_file_error naming what was being read.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/varint.h"

namespace tessarin {

[[noreturn]] inline void outside_the_file(const char *what) {
  throw bad_file_error(std::string("truncated or corrupted: ") + what + " lies outside the file");
}

struct byte_view {
  const uint8_t *data = nullptr;
  uint64_t size = 0;

  bool contains(uint64_t offset, uint64_t length) const {
    return offset <= size && length <= size - offset;
  }

  byte_view sub(uint64_t offset, uint64_t length, const char *what) const {
    if (!contains(offset, length)) outside_the_file(what);
    return {data + offset, length};
  }

  template <typename T>
  T read(uint64_t offset, const char *what) const {
    if (!contains(offset, sizeof(T))) outside_the_file(what);
    T v;
    std::memcpy(&v, data + offset, sizeof v);  // little-endian host, little-endian formats
    return v;
  }

  uint8_t u8(uint64_t o, const char *what) const { return read<uint8_t>(o, what); }
  uint16_t u16(uint64_t o, const char *what) const { return read<uint16_t>(o, what); }
  uint32_t u32(uint64_t o, const char *what) const { return read<uint32_t>(o, what); }
  uint64_t u64(uint64_t o, const char *what) const { return read<uint64_t>(o, what); }

  bool matches(uint64_t offset, std::string_view magic) const {
    return contains(offset, magic.size()) && std::memcmp(data + offset, magic.data(), magic.size()) == 0;
  }

  // The text up to the first NUL, or all of the view when it holds none.
  std::string_view c_string() const {
    const char *text = reinterpret_cast<const char *>(data);
    const void *nul = size ? std::memchr(data, 0, size) : nullptr;
    return {text, nul ? static_cast<size_t>(static_cast<const char *>(nul) - text) : static_cast<size_t>(size)};
  }

  std::span<const uint8_t> span() const { return {data, static_cast<size_t>(size)}; }
};

// Reads the front of a view, each read checked, each advancing past what it read.
class byte_cursor {
 public:
  explicit byte_cursor(byte_view rest) : rest_(rest) {}

  template <typename T>
  T read(const char *what) {
    T v = rest_.read<T>(0, what);
    advance(sizeof v);
    return v;
  }

  uint8_t u8(const char *what) { return read<uint8_t>(what); }
  uint16_t u16(const char *what) { return read<uint16_t>(what); }
  uint32_t u32(const char *what) { return read<uint32_t>(what); }
  uint64_t u64(const char *what) { return read<uint64_t>(what); }

  byte_view take(uint64_t length, const char *what) {
    byte_view v = rest_.sub(0, length, what);
    advance(length);
    return v;
  }

  void skip(uint64_t length, const char *what) { take(length, what); }

  // LEB128, as DWARF writes it.
  uint64_t varint(const char *what) { return checked(decode_varint(rest_.span()), what); }
  uint64_t signed_varint(const char *what) { return checked(decode_signed_varint(rest_.span()), what); }

  // What is left; the reads have consumed everything before it.
  byte_view rest() const { return rest_; }
  bool empty() const { return rest_.size == 0; }

 private:
  uint64_t checked(varint_result r, const char *what) {
    if (r.status == varint_status::truncated) outside_the_file(what);
    if (r.status == varint_status::overlong)
      throw bad_file_error(std::string("corrupted: ") + what + " is longer than any 64-bit number");
    advance(r.length);
    return r.value;
  }

  void advance(uint64_t n) {
    rest_.data += n;
    rest_.size -= n;
  }

  byte_view rest_;
};

}  // namespace tessarin
