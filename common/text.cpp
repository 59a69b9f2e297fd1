/*
 * Turns text and wide code units into UTF-8. one_line() walks its input by position: ASCII is
 * handled first, then utf8_at() tries to decode a whole sequence, and a byte that starts none is
 * treated alone. The two converters go through utf8_of() into a caller's buffer instead of a
 * string. No state is kept between calls.
 */
#include "common/text.h"

#include <cstdio>

namespace tessarin {

std::string counted(uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + ' ' + std::string(n == 1 ? one : many);
}

namespace {

// The length of the well-formed UTF-8 sequence at s[i], and its code point;
// 0 when the bytes there are not one.
size_t utf8_at(std::string_view s, size_t i, uint32_t &cp) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  // The lead byte alone fixes the length. 0xC0 and 0xC1 pass here as two-byte leads and fall to
  // the least[] check below; a continuation byte gives 0.
  size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len == 0 || c > 0xF4 || i + len > s.size()) return 0;
  // Keeps the lead byte's payload bits: the mask is 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
  cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (b(k) & 0x3F);
  }
  // The smallest code point that needs each length, indexed by length. C0 AF decodes to 0x2F,
  // below 0x80, so it is refused rather than taken as a second spelling of '/'.
  static constexpr uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Characters a terminal acts on rather than shows: C1 controls (U+009B is
// CSI, U+009D OSC), and the marks, embeddings, overrides and isolates that
// reorder what a reader sees around them.
bool acts_on_terminal(uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char buf[16];
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    uint32_t cp = 0;
    if (size_t len = utf8_at(text, i, cp)) {
      if (acts_on_terminal(cp)) {
        std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(cp));
        out += buf;
      } else {
        out.append(text.substr(i, len));
      }
      i += len;
      continue;
    }
    // Not UTF-8: a terminal of 8-bit characters takes 0x80-0x9F as C1 controls.
    if (c <= 0x9F) {
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      // Bytes from 0xA0 up are kept as they came, so the result need not be valid UTF-8.
      out += static_cast<char>(c);
    }
    ++i;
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
        // The units D83D DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    // A high surrogate with no low one after it has consumed just its own unit, so the unit that
    // follows is still decoded for itself.
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
    char seq[4];
    const size_t len = utf8_of(cp, seq);
    // Stops before a character that would be cut in two. No terminating zero is written; the
    // returned length is the only end mark.
    if (n + len > capacity) break;
    for (size_t k = 0; k < len; ++k) out[n++] = seq[k];
  }
  return n;
}

size_t utf32le_to_utf8(const uint8_t *units, size_t size, char *out, size_t capacity) {
  size_t n = 0;
  // One to three stray bytes at the end are ignored.
  for (size_t i = 0; i + 3 < size; i += 4) {
    uint32_t cp = uint32_t{units[i]} | uint32_t{units[i + 1]} << 8 | uint32_t{units[i + 2]} << 16 |
                  uint32_t{units[i + 3]} << 24;
    if (cp == 0) break;
    // Must come before utf8_of(), whose last branch encodes whatever is left as four bytes without
    // a range check.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    char seq[4];
    const size_t len = utf8_of(cp, seq);
    if (n + len > capacity) break;
    for (size_t k = 0; k < len; ++k) out[n++] = seq[k];
  }
  return n;
}

}  // namespace tessarin
