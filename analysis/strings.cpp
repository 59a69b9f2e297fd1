#include "analysis/strings.h"

#include <bit>

namespace tessarin::analysis {
namespace {

constexpr uint64_t min_length = 4;

bool printable(uint8_t c) { return (c >= 0x20 && c < 0x7F) || c == '\t' || c == '\n' || c == '\r'; }

// The length of the well-formed UTF-8 sequence of a printable character
// (not a C1 control) at p, or 0.
size_t utf8_sequence(const uint8_t *p, const uint8_t *end) {
  const uint8_t c = p[0];
  size_t n;
  uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (static_cast<size_t>(end - p) < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (p[k] & 0x3F);
  }
  static constexpr uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp < 0xA0) return 0;
  return n;
}

// The kernel's log level before a printk format: SOH, then a digit, 'c' or 'd'.
bool log_level(const uint8_t *p, const uint8_t *end) {
  return end - p > 2 && p[0] == 0x01 && ((p[1] >= '0' && p[1] <= '7') || p[1] == 'c' || p[1] == 'd') &&
         printable(p[2]);
}

// Where the printable 8-bit run from p stops.
const uint8_t *scan_8bit(const uint8_t *p, const uint8_t *end) {
  if (log_level(p, end)) p += 2;
  while (p < end) {
    if (printable(*p)) {
      ++p;
    } else if (size_t n = *p >= 0x80 ? utf8_sequence(p, end) : 0) {
      p += n;
    } else {
      break;
    }
  }
  return p;
}

// Text holds no surrogate halves, private-use characters, noncharacters or
// specials; offsets and numbers read as code units often are such.
bool printable_unit(uint16_t u) {
  if (u < 0x80) return printable(static_cast<uint8_t>(u));
  return u >= 0xA0 && (u < 0xD800 || u > 0xF8FF) && (u < 0xFDD0 || u > 0xFDEF) && u < 0xFFF0;
}

// Some target after the one at index i, inside [from, to), starts 8-bit
// text: the run there is 8-bit text read two bytes at a time.
bool holds_8bit_target(const address_map &map, const std::vector<uint32_t> &targets, size_t i, uint64_t to) {
  for (size_t k = i + 1; k < targets.size() && targets[k] < to; ++k) {
    const mapped_range *r = map.find(targets[k]);
    if (!r) continue;
    const uint8_t *p = r->bytes + (targets[k] - r->start);
    const uint8_t *end = r->bytes + (r->end - r->start);
    const uint8_t *q = scan_8bit(p, end);
    if (q < end && *q == 0 && static_cast<uint64_t>(q - p) >= min_length) return true;
  }
  return false;
}

struct utf16_run {
  const uint8_t *end;  // where the printable run stops, at a code unit boundary
  // Units 8-bit text read two bytes at a time gives: both bytes printable
  // ASCII, or a terminator and the next string's first character.
  uint64_t eight_bit_units;
  uint64_t ascii_units;  // units below 0x80
  // The high bytes 0x01 to 0x2F of the units: alphabetic scripts, of which
  // one text uses one or two.
  uint64_t scripts;
  // Units beyond ASCII the same as one of the two before: a table of one
  // 16-bit number, or of 32-bit ones with the same high half (offsets).
  uint64_t repeats;
};

utf16_run scan_utf16(const uint8_t *p, const uint8_t *end) {
  utf16_run run{p, 0, 0, 0, 0};
  auto ascii = [](uint8_t c) { return c >= 0x20 && c < 0x7F; };
  uint16_t previous = 0, before_previous = 0;
  while (end - run.end >= 2) {
    const uint8_t lo = run.end[0], hi = run.end[1];
    const uint16_t unit = static_cast<uint16_t>(lo | hi << 8);
    if (!printable_unit(unit)) break;
    run.eight_bit_units += ascii(hi) && (ascii(lo) || lo == 0);
    run.ascii_units += hi == 0;
    if (hi != 0 && hi < 0x30) run.scripts |= uint64_t{1} << hi;
    run.repeats += unit >= 0x80 && (unit == previous || unit == before_previous);
    before_previous = previous;
    previous = unit;
    run.end += 2;
  }
  return run;
}

// At least half of the aligned words inside the text [ea, ea + length), and
// there is one, are addresses into the image: a table of pointers, or a
// structure of them with a few other fields between.
bool address_table(const address_map &map, const mapped_range &r, uint64_t ea, uint64_t length,
                   const string_rules &rules) {
  const uint64_t w = rules.pointer_size;
  const uint64_t first = (ea + w - 1) & ~(w - 1);
  uint64_t words = 0, addresses = 0;
  for (uint64_t a = first; a + w <= ea + length; a += w) {
    const uint8_t *p = r.bytes + (a - r.start);
    uint64_t value = 0;
    for (uint64_t k = 0; k < w; ++k) value |= uint64_t{p[k]} << (8 * k);
    uint64_t host;
    ++words;
    addresses += rules.bias.to_host(value, host) && map.find(host);
  }
  return words > 0 && addresses * 2 >= words;
}

}  // namespace

std::vector<string_item> find_strings(const address_map &map, const std::vector<uint32_t> &targets,
                                      const string_rules &rules, const std::vector<uint32_t> &utf16_only) {
  std::vector<string_item> out;
  uint64_t string_end = 0;  // end of the last string found; targets before it are tails
  bool string_utf16 = false;
  // A failed scan proves no target before here starts one of that kind.
  uint64_t no_string_until = 0;
  uint64_t no_utf16_until = 0;
  size_t next_utf16_only = 0;
  size_t next_table = 0;
  const auto &tables = rules.address_tables;
  for (size_t i = 0; i < targets.size(); ++i) {
    const uint32_t t = targets[i];
    while (next_table < tables.size() && tables[next_table].second <= t) ++next_table;
    if (next_table < tables.size() && tables[next_table].first <= t) continue;
    while (next_utf16_only < utf16_only.size() && utf16_only[next_utf16_only] < t) ++next_utf16_only;
    const bool wide_only = next_utf16_only < utf16_only.size() && utf16_only[next_utf16_only] == t;
    if (t < string_end) {
      // A UTF-16 string's tail starts at a code unit.
      if (string_utf16 ? (string_end - t) % 2 == 0 : !wide_only)
        out.push_back({t, static_cast<uint32_t>(string_end - t), string_utf16});
      continue;
    }
    const mapped_range *r = map.find(t);
    if (!r || r->executable) continue;
    const uint8_t *p = r->bytes + (t - r->start);
    const uint8_t *end = r->bytes + (r->end - r->start);
    if (t >= no_string_until && !wide_only) {
      const uint8_t *q = scan_8bit(p, end);
      const uint64_t length = static_cast<uint64_t>(q - p);
      if (q < end && *q == 0 && length >= min_length) {
        if (!address_table(map, *r, t, length, rules)) {
          string_end = t + length + 1;
          string_utf16 = false;
          out.push_back({t, static_cast<uint32_t>(length + 1), false});
        }
        continue;
      }
      // Every later target up to q sees the same run cut shorter, or the same bad byte.
      no_string_until = r->start + static_cast<uint64_t>(q - r->bytes);
    }
    if (!rules.utf16 || t % 2 != 0 || t < no_utf16_until) continue;
    const utf16_run run = scan_utf16(p, end);
    const uint8_t *q = run.end;
    const uint64_t length = static_cast<uint64_t>(q - p);
    if (end - q < 2 || q[0] != 0 || q[1] != 0 || length < 2 * min_length) {
      no_utf16_until = r->start + static_cast<uint64_t>(q - r->bytes);
      continue;
    }
    // 8-bit text read two bytes at a time is mostly such units; wide text,
    // Latin or not, mostly is not. A table of small numbers reads as
    // characters of many scripts, a table of like numbers as a few repeated. What is only read 16 bits at a time may
    // be a table of numbers: text there is mostly ASCII.
    const uint64_t units = length / 2;
    const bool looks_wide = run.eight_bit_units * 2 < units && std::popcount(run.scripts) <= 2 &&
                            run.repeats * 3 < units &&
                            (!wide_only || run.ascii_units * 2 >= units);
    if (looks_wide && !address_table(map, *r, t, length, rules) && !holds_8bit_target(map, targets, i, t + length)) {
      string_end = t + length + 2;
      string_utf16 = true;
      out.push_back({t, static_cast<uint32_t>(length + 2), true});
    }
  }
  return out;
}

}  // namespace tessarin::analysis
