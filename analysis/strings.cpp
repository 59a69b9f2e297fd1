#include "analysis/strings.h"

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

// Where the printable 8-bit run from p stops.
const uint8_t *scan_8bit(const uint8_t *p, const uint8_t *end) {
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

bool printable_unit(uint16_t u) {
  if (u < 0x80) return printable(static_cast<uint8_t>(u));
  return u >= 0xA0 && (u < 0xD800 || u > 0xDFFF) && u != 0xFFFE && u != 0xFFFF;
}

struct utf16_run {
  const uint8_t *end;    // where the printable run stops, at a code unit boundary
  uint64_t ascii_pairs;  // units whose both bytes are printable ASCII
  uint64_t ascii_units;  // units below 0x80
};

utf16_run scan_utf16(const uint8_t *p, const uint8_t *end) {
  utf16_run run{p, 0, 0};
  while (end - run.end >= 2 && printable_unit(static_cast<uint16_t>(run.end[0] | run.end[1] << 8))) {
    const uint8_t lo = run.end[0], hi = run.end[1];
    run.ascii_pairs += lo >= 0x20 && lo < 0x7F && hi >= 0x20 && hi < 0x7F;
    run.ascii_units += hi == 0;
    run.end += 2;
  }
  return run;
}

// Every aligned word inside the text [ea, ea + length), and there is one,
// is an address into the image.
bool address_table(const address_map &map, const mapped_range &r, uint64_t ea, uint64_t length,
                   const string_rules &rules) {
  const uint64_t w = rules.pointer_size;
  const uint64_t first = (ea + w - 1) & ~(w - 1);
  if (first + w > ea + length) return false;
  for (uint64_t a = first; a + w <= ea + length; a += w) {
    const uint8_t *p = r.bytes + (a - r.start);
    uint64_t value = 0;
    for (uint64_t k = 0; k < w; ++k) value |= uint64_t{p[k]} << (8 * k);
    uint64_t host;
    if (!rules.bias.to_host(value, host) || !map.find(host)) return false;
  }
  return true;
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
  for (uint32_t t : targets) {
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
    // 8-bit text read two bytes at a time is mostly such pairs; wide text,
    // Latin or not, mostly is not. What is only read 16 bits at a time may
    // be a table of numbers: text there is mostly ASCII.
    const uint64_t units = length / 2;
    const bool looks_wide = run.ascii_pairs * 2 < units && (!wide_only || run.ascii_units * 2 >= units);
    if (looks_wide && !address_table(map, *r, t, length, rules)) {
      string_end = t + length + 2;
      string_utf16 = true;
      out.push_back({t, static_cast<uint32_t>(length + 2), true});
    }
  }
  return out;
}

}  // namespace tessarin::analysis
