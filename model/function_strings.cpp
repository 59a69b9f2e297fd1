/*
 * Collects the text of the strings that a function's heads refer to, as UTF-8 and without repeats.
 * Both public functions go through collect(), which walks the item heads and the references sorted
 * by source address side by side, resolves a reference to a string item and has string_text() read
 * its bytes from the segment. The segment last used is passed along by reference, so strings lying
 * near each other cost one lookup. collect() empties the vector it is given, which lets
 * for_each_function_strings() reuse one vector for the whole pass.
 */
#include "model/function_strings.h"

#include <algorithm>

#include "common/text.h"
#include "model/item_cursor.h"

namespace tessarin {
namespace {

// The text of the string item at position k, empty when it cannot be read.
std::string string_text(const database &db, size_t k, ea_t head, const segment *&seg) {
  // The segment covers start up to but not including end(), so a head equal to end() needs a new
  // lookup. The result is left in the caller's pointer for the next string; a failed lookup leaves
  // null there, and the next call searches again.
  if (!seg || head < seg->start || head >= seg->end()) seg = db.segment_at(head);
  if (!seg) return {};
  const flags_t flags = db.item_flags[k];
  // The UTF-32 flag is tested first and wins if both are set; with neither flag the text is taken
  // as single bytes.
  const uint64_t unit = flags & flag_utf32 ? 4 : flags & flag_utf16 ? 2 : 1;
  const bool wide = unit > 1;
  // Each code unit gives at least one byte of UTF-8: a unit per byte kept,
  // and one more for a surrogate's partner.
  const uint64_t want = wide ? unit * (uint64_t{function_string_limit} + 1) : uint64_t{function_string_limit} + 1;
  // The least of three bounds: the item's own size, what is left of the segment after head, and
  // what the limit can use. With a limit of 4096 the last is 4097 bytes for narrow text, 8194 for
  // UTF-16 and 16388 for UTF-32, so a huge item is never copied whole.
  const uint64_t n = std::min<uint64_t>({db.item_size[k], seg->end() - head, want});
  std::string bytes(static_cast<size_t>(n), '\0');
  // Whatever the read throws ends as an empty text, which collect() drops, so one unreadable
  // string does not stop the pass.
  try {
    seg->read(head - seg->start, bytes.size(), reinterpret_cast<uint8_t *>(bytes.data()));
  } catch (...) {
    return {};
  }
  if (wide) {
    // The converter writes straight into a buffer of the limit's size, so the UTF-8 result cannot
    // pass the limit however many bytes the units expand to; the resize then keeps the length it
    // returns.
    std::string out(function_string_limit, '\0');
    const auto *units = reinterpret_cast<const uint8_t *>(bytes.data());
    out.resize(unit == 4 ? utf32le_to_utf8(units, bytes.size(), out.data(), out.size())
                         : utf16le_to_utf8(units, bytes.size(), out.data(), out.size()));
    return out;
  }
  bytes.resize(std::min(bytes.find('\0'), function_string_limit));
  // Cut before a character the limit would split.
  if (bytes.size() == function_string_limit) {
    size_t start = bytes.size();
    // Steps back over UTF-8 continuation bytes (10xxxxxx), at most four of them, so that
    // bytes[start - 1] is the candidate lead byte. The bound keeps the scan short on data that is
    // not UTF-8.
    while (start > 0 && bytes.size() - start < 4 && (static_cast<unsigned char>(bytes[start - 1]) & 0xC0) == 0x80)
      --start;
    if (start > 0) {
      const unsigned char lead = static_cast<unsigned char>(bytes[start - 1]);
      // The lead byte tells how long its character should be. If the kept bytes end in E2 82 at
      // 4094 and 4095, start is 4095 and the length 3; 4094 + 3 passes 4096, so the text is cut to
      // 4094. A last character that fits exactly stays.
      const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      if (start - 1 + length > bytes.size()) bytes.resize(start - 1);
    }
  }
  return bytes;
}

// Function f's strings into `strings`; `seg` is the last segment read.
void collect(const database &db, size_t f, const segment *&seg, std::vector<std::string> &strings) {
  strings.clear();
  const ea_t start = db.areas[f].start_ea, end = db.areas[f].end_ea;
  const size_t items = db.item_count(), refs = db.xref_count();
  // The binary search relies on xref_from being in ascending order; x is then the first reference
  // from the function's start or later, and it moves only forward during the walk.
  size_t x = static_cast<size_t>(std::lower_bound(db.xref_from.begin(), db.xref_from.end(), start) -
                                 db.xref_from.begin());
  // upper_bound(start - 1) is the first head at or above start. A start of 0 would wrap around in
  // the subtraction, so it takes position 0 directly.
  const size_t first = start == 0 ? 0 : db.item_ea.upper_bound(start - 1);
  for (item_cursor c(db.item_ea, db.item_size, db.item_flags, first); !c.at_end() && c.ea() < end; c.next()) {
    const ea_t head = c.ea();
    while (x < refs && db.xref_from[x] < head) ++x;
    // r looks ahead for the head's first data reference while x stays on the head's first
    // reference of any kind, so an equal head coming next would still find the same references.
    size_t r = x;
    while (r < refs && db.xref_from[r] == head && db.xref_type[r] != xref_kind::data) ++r;
    // The scan ran out of this head's references without meeting a data one. When there is one, it
    // alone counts: if it does not land on a string, later references of the head are not tried.
    if (r >= refs || db.xref_from[r] != head) continue;
    const ea_t target = db.xref_to[r];
    // The number of heads at or below target, so after - 1 is the last such head, and 0 means that
    // target lies before them all.
    const size_t after = db.item_ea.upper_bound(target);
    if (after == 0 || after > items) continue;
    const size_t k = after - 1;
    // The reference must hit the head exactly. With heads at 0x1000 and 0x1010, a target of 0x1014
    // gives after = 2 and k = 1, and is() refuses it because it points inside the item.
    if (!db.item_ea.is(k, target) || !is_string_item(db.item_flags[k])) continue;
    std::string text = string_text(db, k, target, seg);
    // Repeats are compared by text and not by address, so two items holding the same text count
    // once. The linear search keeps the order of first meeting.
    if (text.empty() || std::find(strings.begin(), strings.end(), text) != strings.end()) continue;
    strings.push_back(std::move(text));
  }
}

}  // namespace

void for_each_function_strings(const database &db,
                               const std::function<void(size_t, std::vector<std::string> &)> &visit) {
  // Kept across functions, since neighbouring functions often refer to strings in the same
  // segment.
  const segment *seg = nullptr;
  std::vector<std::string> strings;
  for (size_t f = 0; f < db.function_count(); ++f) {
    collect(db, f, seg, strings);
    // A function without strings is visited too, with an empty vector. The visitor may move the
    // texts out, because collect() clears the vector before filling it again; it must not keep a
    // reference to it past the call.
    visit(f, strings);
  }
}

std::vector<std::string> function_strings(const database &db, size_t function) {
  std::vector<std::string> out;
  const segment *seg = nullptr;
  // An index past the last function gives an empty result instead of reading outside the areas.
  if (function < db.function_count()) collect(db, function, seg, out);
  return out;
}

}  // namespace tessarin
