#include "analysis/strings.h"

#include <algorithm>
#include <bit>
#include <cstring>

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
  // Ideographs whose two bytes are ASCII, alone between ASCII units or
  // first before one: 8-bit text before a wide string's characters, read as
  // one of them.
  uint64_t stray_pairs;
};

utf16_run scan_utf16(const uint8_t *p, const uint8_t *end) {
  utf16_run run{p, 0, 0, 0, 0, 0};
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
    run.stray_pairs += unit < 0x80 && previous >= 0x3000 && ascii(static_cast<uint8_t>(previous)) &&
                       ascii(static_cast<uint8_t>(previous >> 8)) && (run.end - p == 2 || before_previous < 0x80);
    before_previous = previous;
    previous = unit;
    run.end += 2;
  }
  return run;
}

// A code point of text: a printable BMP one, or one of the supplementary
// planes that hold characters (symbols, historic scripts, ideographs).
bool printable_code_point(uint32_t cp) {
  return cp < 0x10000 ? printable_unit(static_cast<uint16_t>(cp)) : cp < 0x30000;
}

struct utf32_run {
  const uint8_t *end;  // where the printable run stops, at a code point boundary
  uint64_t scripts;    // as for UTF-16, the blocks below U+3000 beyond Latin-1
  uint64_t repeats;    // code points beyond ASCII the same as one of the two before
  uint64_t ascii;
};

utf32_run scan_utf32(const uint8_t *p, const uint8_t *end) {
  utf32_run run{p, 0, 0, 0};
  uint32_t previous = 0, before_previous = 0;
  while (end - run.end >= 4) {
    const uint32_t cp = uint32_t{run.end[0]} | uint32_t{run.end[1]} << 8 | uint32_t{run.end[2]} << 16 |
                        uint32_t{run.end[3]} << 24;
    if (!printable_code_point(cp)) break;
    if (cp >= 0x100 && cp < 0x3000) run.scripts |= uint64_t{1} << (cp >> 8);
    if (cp >= 0x10000) run.scripts |= uint64_t{1} << 63;
    run.ascii += cp < 0x80;
    run.repeats += cp >= 0x80 && (cp == previous || cp == before_previous);
    before_previous = previous;
    previous = cp;
    run.end += 4;
  }
  return run;
}

// The length of the table of digits, then letters in order, that text
// starts with ("0123456789ABCDEF"), when another such table, or after the
// hex digits a character they do not hold, follows it before the zero: a table the code
// indexes, then other data, not text running on (a set of characters,
// "0123456789abcdefABCDEF", holds only the table's). 0 when the text is no
// such table, or ends with it.
uint64_t digit_table(const uint8_t *p, uint64_t length) {
  static constexpr char digits[] = "0123456789";
  if (length < 16 || std::memcmp(p, digits, 10) != 0 || (p[10] != 'A' && p[10] != 'a')) return 0;
  uint64_t n = 11;
  while (n < length && n < 36 && p[n] == p[10] + (n - 10)) ++n;
  if (n < 16 || n == length) return 0;
  if (length - n >= 10 && std::memcmp(p + n, digits, 10) == 0) return n;
  // Longer tables (to 'Z') run on into words; only the hex digits' ends here.
  if (n != 16) return 0;
  for (uint64_t k = n; k < length; ++k) {
    const uint8_t c = p[k] | 0x20;  // either case
    const bool in_table = (p[k] >= '0' && p[k] <= '9') || (c >= 'a' && c < 'a' + (n - 10));
    if (!in_table) return n;
  }
  return 0;
}

// At least half of the aligned words inside the text [ea, ea + length), and
// there is one, are addresses: a table of pointers, or a structure of them
// with a few other fields between. A word is one when the binary's
// relocations mark it; in a binary without them, when it points at a known
// start: text at an image base whose addresses read as letters lands
// anywhere in the image, seldom on a function or a referenced item.
bool address_table(const mapped_range &r, uint64_t ea, uint64_t length, const string_rules &rules) {
  const uint64_t w = rules.pointer_size;
  const uint64_t first = (ea + w - 1) & ~(w - 1);
  const bool relocated = rules.pointers && rules.pointers->known;
  uint64_t words = 0, addresses = 0;
  for (uint64_t a = first; a + w <= ea + length; a += w) {
    ++words;
    if (relocated) {
      addresses += rules.pointers->marked(a);
      continue;
    }
    const uint8_t *p = r.bytes + (a - r.start);
    uint64_t value = 0;
    for (uint64_t k = 0; k < w; ++k) value |= uint64_t{p[k]} << (8 * k);
    uint64_t host;
    addresses += rules.bias.to_host(value, host) &&
                 std::binary_search(rules.known_starts.begin(), rules.known_starts.end(), host);
  }
  return words > 0 && addresses * 2 >= words;
}

}  // namespace

std::vector<literal_pair> data_literal_pairs(const address_map &map, const address_bias &bias, uint8_t pointer_size,
                                             const host_pointer_slots *pointers) {
  constexpr uint64_t max_literal = 1u << 16;
  const uint64_t w = pointer_size;
  const bool relocated = pointers && pointers->known;
  std::vector<literal_pair> out;
  auto word = [w](const uint8_t *p) {
    uint64_t v = 0;
    for (uint64_t k = 0; k < w; ++k) v |= uint64_t{p[k]} << (8 * k);
    return v;
  };
  for (const mapped_range &r : map.ranges()) {
    if (r.executable) continue;
    size_t slot = relocated ? pointers->lower_bound(r.start) : 0;
    for (uint64_t a = (r.start + w - 1) & ~(w - 1); a + 2 * w <= r.end; a += w) {
      const uint8_t *p = r.bytes + (a - r.start);
      const uint64_t length = word(p + w);
      if (length == 0 || length > max_literal) continue;
      uint64_t host;
      if (relocated) {
        // Where the binary marks its pointers, a word it does not mark holds none.
        while (slot < pointers->at.size() && pointers->at[slot] < a) ++slot;
        if (slot == pointers->at.size() || pointers->at[slot] != a) continue;
        host = pointers->target[slot];
        if (host == host_pointer_slots::no_target) continue;
      } else if (!bias.to_host(word(p), host)) {
        continue;
      }
      const mapped_range *to = map.find(host);
      if (!to || to->executable || length > to->end - host) continue;
      const uint8_t *text = to->bytes + (host - to->start);
      if (scan_8bit(text, text + length) != text + length) continue;
      out.push_back({static_cast<uint32_t>(a), static_cast<uint32_t>(host), static_cast<uint32_t>(length)});
      a += w;  // the length is no pointer
    }
  }
  std::sort(out.begin(), out.end(), [](const literal_pair &x, const literal_pair &y) { return x.at < y.at; });
  return out;
}

std::vector<std::pair<uint32_t, uint32_t>> data_literals(const std::vector<literal_pair> &pairs) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  out.reserve(pairs.size());
  for (const literal_pair &l : pairs) out.emplace_back(l.text, l.length);
  std::sort(out.begin(), out.end(),
            [](const auto &x, const auto &y) { return x.first != y.first ? x.first < y.first : x.second > y.second; });
  out.erase(std::unique(out.begin(), out.end(), [](const auto &x, const auto &y) { return x.first == y.first; }),
            out.end());
  return out;
}

std::vector<string_item> find_strings(const address_map &map, const std::vector<uint32_t> &targets,
                                      const string_rules &rules, const std::vector<uint32_t> &utf16_only) {
  std::vector<string_item> out;
  uint64_t string_end = 0;  // end of the last string found; targets before it are tails
  uint8_t string_unit = 1;  // its code unit's bytes
  // A failed scan proves no target before here starts one of that kind.
  uint64_t no_string_until = 0;
  uint64_t no_utf16_until = 0;
  uint64_t no_utf32_until = 0;
  size_t next_utf16_only = 0;
  size_t next_table = 0;
  size_t next_length = 0;
  const auto &tables = rules.address_tables;
  const auto &lengths = rules.lengths;
  auto add = [&](uint32_t t, uint64_t size, uint64_t end, uint8_t unit) {
    string_end = end;
    string_unit = unit;
    out.push_back({t, static_cast<uint32_t>(size), unit == 2, unit == 4});
  };
  for (size_t i = 0; i < targets.size(); ++i) {
    const uint32_t t = targets[i];
    while (next_table < tables.size() && tables[next_table].second <= t) ++next_table;
    if (next_table < tables.size() && tables[next_table].first <= t) continue;
    while (next_utf16_only < utf16_only.size() && utf16_only[next_utf16_only] < t) ++next_utf16_only;
    const bool wide_only = next_utf16_only < utf16_only.size() && utf16_only[next_utf16_only] == t;
    while (next_length < lengths.size() && lengths[next_length].first < t) ++next_length;
    const bool has_length = next_length < lengths.size() && lengths[next_length].first == t;
    if (t < string_end) {
      // A wide string's tail starts at a code unit.
      if (string_unit > 1 ? (string_end - t) % string_unit == 0 : !wide_only)
        out.push_back({t, static_cast<uint32_t>(string_end - t), string_unit == 2, string_unit == 4});
      continue;
    }
    const mapped_range *r = map.find(t);
    if (!r || r->executable) continue;
    const uint8_t *p = r->bytes + (t - r->start);
    const uint8_t *end = r->bytes + (r->end - r->start);
    if (has_length) {
      // Exactly what the code says, when all of it is text; when it is not,
      // the number was no length (a C function's line number beside its
      // file name), and a C string keeps its zero rule.
      const uint64_t length = lengths[next_length].second;
      if (length > 0 && length <= static_cast<uint64_t>(end - p) && scan_8bit(p, p + length) == p + length) {
        if (!address_table(*r, t, length, rules)) add(t, length, t + length, 1);
        continue;
      }
    }
    if (t >= no_string_until && !wide_only) {
      const uint8_t *q = scan_8bit(p, end);
      uint64_t length = static_cast<uint64_t>(q - p);
      if (q < end && *q == 0 && length >= min_length) {
        // Literals of a known length lie side by side, without terminators.
        uint64_t cut = 0;
        const size_t after = next_length + (has_length ? 1 : 0);
        if (after < lengths.size() && lengths[after].first < t + length) cut = lengths[after].first - t;
        if (const uint64_t table = digit_table(p, length); table != 0 && (cut == 0 || table < cut)) cut = table;
        if (cut != 0) {
          if (cut >= min_length && !address_table(*r, t, cut, rules)) add(t, cut, t + cut, 1);
        } else if (!address_table(*r, t, length, rules)) {
          add(t, length + 1, t + length + 1, 1);
        }
        continue;
      }
      // Every later target up to q sees the same run cut shorter, or the same bad byte.
      no_string_until = r->start + static_cast<uint64_t>(q - r->bytes);
    }
    if (!rules.wide) continue;
    if (t % 2 == 0 && t >= no_utf16_until) {
      const utf16_run run = scan_utf16(p, end);
      const uint8_t *q = run.end;
      const uint64_t length = static_cast<uint64_t>(q - p);
      if (end - q < 2 || q[0] != 0 || q[1] != 0 || length < 2 * min_length) {
        no_utf16_until = r->start + static_cast<uint64_t>(q - r->bytes);
      } else {
        // 8-bit text read two bytes at a time is mostly such units; wide text,
        // Latin or not, mostly is not. A table of small numbers reads as
        // characters of many scripts, a table of like numbers as a few repeated. What is only read 16 bits at a time may
        // be a table of numbers: text there is mostly ASCII.
        const uint64_t units = length / 2;
        const bool looks_wide = run.eight_bit_units * 2 < units && std::popcount(run.scripts) <= 2 &&
                                run.repeats * 3 < units && (run.stray_pairs == 0 || run.ascii_units * 2 < units) &&
                                (!wide_only || run.ascii_units * 2 >= units);
        if (looks_wide && !address_table(*r, t, length, rules) &&
            !holds_8bit_target(map, targets, i, t + length)) {
          add(t, length + 2, t + length + 2, 2);
          continue;
        }
      }
    }
    // A 32-bit code unit is not read 16 bits at a time.
    if (t % 4 != 0 || t < no_utf32_until || wide_only) continue;
    const utf32_run run = scan_utf32(p, end);
    const uint8_t *q = run.end;
    const uint64_t length = static_cast<uint64_t>(q - p);
    if (end - q < 4 || q[0] != 0 || q[1] != 0 || q[2] != 0 || q[3] != 0 || length < 4 * min_length) {
      no_utf32_until = r->start + static_cast<uint64_t>(q - r->bytes);
      continue;
    }
    // Numbers read as code points fall in the blocks after Latin-1 (U+0100
    // to U+036F): text there is mostly ASCII.
    const uint64_t units = length / 4;
    const bool latin_extended = (run.scripts & 0b110) != 0;
    if (std::popcount(run.scripts) <= 2 && run.repeats * 3 < units && (!latin_extended || run.ascii * 2 >= units) &&
        !address_table(*r, t, length, rules))
      add(t, length + 4, t + length + 4, 4);
  }
  return out;
}

}  // namespace tessarin::analysis
