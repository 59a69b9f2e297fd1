// Base-128 varints, low group first (LEB128): seven bits a byte, the high
// bit set on every byte but the last. The project file's arrays are written
// in it, and DWARF's call-frame tables use it. Decoding reads from untrusted
// bytes: it never reads past the span, and stops at the caller's limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tessarin {

// The longest encoding of a 64-bit value.
constexpr size_t varint_max_bytes = 10;

// Writes v's encoding at out, which has room for varint_max_bytes; returns
// its length.
inline size_t encode_varint(uint64_t v, uint8_t *out) {
  size_t n = 0;
  for (; v >= 0x80; v >>= 7) out[n++] = static_cast<uint8_t>(v | 0x80);
  out[n++] = static_cast<uint8_t>(v);
  return n;
}

enum class varint_status {
  ok,
  truncated,  // the bytes end before the last byte of the varint
  overlong,   // max_bytes bytes, and still not the last
};

struct varint_result {
  uint64_t value = 0;
  size_t length = 0;  // bytes the varint takes; 0 unless ok
  varint_status status = varint_status::ok;
  explicit operator bool() const { return status == varint_status::ok; }
};

// The unsigned varint at the start of bytes, of at most max_bytes bytes
// (varint_max_bytes at most). Bits beyond 64 are dropped.
inline varint_result decode_varint(std::span<const uint8_t> bytes, size_t max_bytes = varint_max_bytes) {
  if (max_bytes > varint_max_bytes) max_bytes = varint_max_bytes;
  size_t n = bytes.size() < max_bytes ? bytes.size() : max_bytes;
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    v |= uint64_t{bytes[i] & 0x7Fu} << (7 * i);
    if (bytes[i] < 0x80) return {v, i + 1, varint_status::ok};
  }
  return {0, 0, n == max_bytes ? varint_status::overlong : varint_status::truncated};
}

// The same, sign-extended from the last byte's bit 6 (SLEB128); the value
// is the two's complement bits of the signed number.
inline varint_result decode_signed_varint(std::span<const uint8_t> bytes, size_t max_bytes = varint_max_bytes) {
  varint_result r = decode_varint(bytes, max_bytes);
  if (!r) return r;
  size_t shift = 7 * r.length;
  if (shift < 64 && (bytes[r.length - 1] & 0x40)) r.value |= ~uint64_t{0} << shift;
  return r;
}

}  // namespace tessarin
