#include "common/text.h"

#include <cstdio>

namespace tessarin {

std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

namespace {

// One code point as UTF-8 into seq; returns its length.
size_t utf8_of(uint32_t cp, char seq[4]) {
  if (cp < 0x80) {
    seq[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    seq[0] = static_cast<char>(0xC0 | cp >> 6);
    seq[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    seq[0] = static_cast<char>(0xE0 | cp >> 12);
    seq[1] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    seq[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  seq[0] = static_cast<char>(0xF0 | cp >> 18);
  seq[1] = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
  seq[2] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
  seq[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

}  // namespace

size_t utf16le_to_utf8(const uint8_t *units, size_t size, char *out, size_t capacity) {
  size_t n = 0;
  for (size_t i = 0; i + 1 < size;) {
    uint32_t cp = uint32_t{units[i]} | uint32_t{units[i + 1]} << 8;
    if (cp == 0) break;
    i += 2;
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < size) {
      const uint32_t low = uint32_t{units[i]} | uint32_t{units[i + 1]} << 8;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
    char seq[4];
    const size_t len = utf8_of(cp, seq);
    if (n + len > capacity) break;
    for (size_t k = 0; k < len; ++k) out[n++] = seq[k];
  }
  return n;
}

size_t utf32le_to_utf8(const uint8_t *units, size_t size, char *out, size_t capacity) {
  size_t n = 0;
  for (size_t i = 0; i + 3 < size; i += 4) {
    uint32_t cp = uint32_t{units[i]} | uint32_t{units[i + 1]} << 8 | uint32_t{units[i + 2]} << 16 |
                  uint32_t{units[i + 3]} << 24;
    if (cp == 0) break;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    char seq[4];
    const size_t len = utf8_of(cp, seq);
    if (n + len > capacity) break;
    for (size_t k = 0; k < len; ++k) out[n++] = seq[k];
  }
  return n;
}

}  // namespace tessarin
