#include "analysis/strings.h"

namespace tessarin::analysis {
namespace {

constexpr uint64_t min_length = 4;

bool printable(uint8_t c) { return (c >= 0x20 && c < 0x7F) || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::vector<string_item> find_strings(const address_map &map, const std::vector<uint32_t> &targets) {
  std::vector<string_item> out;
  uint64_t string_end = 0;  // end of the last string found; targets before it are tails
  uint64_t no_string_until = 0;  // a failed scan proves no target before here starts one
  for (uint32_t t : targets) {
    if (t < string_end) {
      out.push_back({t, static_cast<uint32_t>(string_end - t)});
      continue;
    }
    if (t < no_string_until) continue;
    const mapped_range *r = map.find(t);
    if (!r || r->executable) continue;
    const uint8_t *p = r->bytes + (t - r->start);
    const uint8_t *end = r->bytes + (r->end - r->start);
    const uint8_t *q = p;
    while (q < end && printable(*q)) ++q;
    uint64_t length = static_cast<uint64_t>(q - p);
    if (q < end && *q == 0 && length >= min_length) {
      string_end = t + length + 1;
      out.push_back({t, static_cast<uint32_t>(length + 1)});
    } else {
      // Every later target up to q sees the same run cut shorter, or the same bad byte.
      no_string_until = r->start + static_cast<uint64_t>(q - r->bytes);
    }
  }
  return out;
}

}  // namespace tessarin::analysis
