#include "storage/sqlite/arrays.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "common/threads.h"
#include "model/item_cursor.h"
#include "storage/sqlite/handles.h"
#include "storage/sqlite/schema.h"

namespace tessarin::storage::sqlite {
namespace {

constexpr size_t batch = 1 << 16;

// An item: a token, size << 3 | new flags << 2 | head; then, unless the
// head is the previous item's end, its distance from it less one; then,
// when the flags differ from the previous item's, their index in the table
// of flag values. Code, contiguous and uniform, costs a byte an item. A
// head before the previous end is a shared string tail.
constexpr int item_tag_bits = 3;
constexpr uint64_t item_new_flags = 4;
enum item_head : uint64_t { head_at_end = 0, head_after_end = 1, head_before_end = 2 };
constexpr uint64_t item_head_mask = 3;

// A cross-reference: (source - previous source) << 2 | kind, then
// zigzag(target - source), both modulo 2^32: sources are sorted and most
// targets are near, and any pair of words still has a code. Two bits of
// kind leave room for new kinds, which an older reader refuses.
constexpr int xref_tag_bits = 2;

uint32_t zigzag(uint32_t v) { return v << 1 ^ (0u - (v >> 31)); }
uint32_t unzigzag(uint32_t v) { return v >> 1 ^ (0u - (v & 1)); }

[[noreturn]] void ends_early(const varint_source &array, uint64_t done, uint64_t count) {
  corrupt(array.name() + ": the array ends after " + std::to_string(done) + " of " + std::to_string(count) +
          " entries");
}

void check_ended(const varint_source &array, uint64_t count) {
  if (!array.at_end()) corrupt(array.name() + ": bytes after the last of " + std::to_string(count) + " entries");
}

}  // namespace

void varint_sink::flush_part() {
  write_(index_++, pending_.data(), part_size_);
  pending_.erase(0, part_size_);
}

void varint_sink::finish() {
  if (!pending_.empty()) write_(index_++, pending_.data(), pending_.size());
}

varint_source::varint_source(std::string name, uint64_t size, byte_reader read)
    : name_(std::move(name)), size_(size), read_(std::move(read)), left_(size), buffer_(new uint8_t[batch]) {}

uint32_t varint_source::word(const char *what) {
  uint64_t v = next();
  if (v > std::numeric_limits<uint32_t>::max()) corrupt(name_ + ": " + what + " overflows 32 bits");
  return static_cast<uint32_t>(v);
}

// Keeps the bytes not yet read and appends the next ones after them.
void varint_source::refill() {
  if (left_ == 0) return;
  const size_t kept = static_cast<size_t>(held_.rest().size);
  if (kept) std::memmove(buffer_.get(), held_.rest().data, kept);
  size_t n = static_cast<size_t>(std::min<uint64_t>(batch - kept, left_));
  read_(reinterpret_cast<char *>(buffer_.get() + kept), n);
  left_ -= n;
  held_ = byte_cursor({buffer_.get(), kept + n});
}

void varint_source::bad_varint(varint_status status) const {
  if (status == varint_status::truncated) corrupt(name_ + ": a varint is cut off by the end of the array");
  corrupt(name_ + ": a varint is longer than " + std::to_string(stored_varint_bytes) + " bytes");
}

namespace {

// Items [first, last) as write_items encodes them, each chunk starting from
// the state the item before it leaves.
void encode_items(const database &d, size_t first, size_t last, const std::unordered_map<flags_t, uint32_t> &index,
                  std::string &encoded) {
  // The threads' strings lie side by side: growing one of them byte by byte
  // in place would bounce its cache line between the threads.
  std::string out;
  out.swap(encoded);
  uint64_t end = first == 0 ? 0 : uint64_t{d.item_ea[first - 1]} + d.item_size[first - 1];
  flags_t flags = first == 0 ? 0 : d.item_flags[first - 1];
  out.reserve((last - first) + (last - first) / 8);  // code takes a byte an item
  uint8_t code[varint_max_bytes];
  auto put = [&](uint64_t v) {
    if (v < 0x80) {
      out.push_back(static_cast<char>(v));
    } else {
      out.append(reinterpret_cast<const char *>(code), encode_varint(v, code));
    }
  };
  for (item_cursor item = items_from(d, first); item.position() < last; item.next()) {
    const ea_t ea = item.ea();
    const uint32_t size = item.size();
    const flags_t item_flags = item.flags();
    // The first item's flags are the table's first: no index for them.
    bool new_flags = item.position() > 0 && item_flags != flags;
    item_head head = ea == end ? head_at_end : ea > end ? head_after_end : head_before_end;
    put(uint64_t{size} << item_tag_bits | (new_flags ? item_new_flags : 0) | head);
    if (head == head_after_end) put(ea - end - 1);
    if (head == head_before_end) put(end - ea - 1);
    if (new_flags) put(index.at(item_flags));
    end = uint64_t{ea} + size;
    flags = item_flags;
  }
  out.swap(encoded);
}

}  // namespace

void varint_sink::append(const char *data, size_t size) {
  while (size > 0) {
    size_t take = std::min(size, part_size_ - std::min(part_size_, pending_.size()));
    if (take == 0) take = size;
    pending_.append(data, take);
    data += take;
    size -= take;
    while (pending_.size() >= part_size_) flush_part();
  }
}

std::vector<flags_t> write_items(const database &d, varint_sink &out, unsigned threads) {
  // The table of flag values, in the order the items first use them.
  std::vector<flags_t> values;
  std::unordered_map<flags_t, uint32_t> index;
  const size_t distinct = item_cursor::distinct_flags(d.item_flags).value_or(SIZE_MAX);
  flags_t last = 0;
  for (item_cursor item = items_from(d, 0); !item.at_end() && values.size() < distinct; item.next()) {
    const flags_t flags = item.flags();
    if (item.position() > 0 && flags == last) continue;
    last = flags;
    if (index.try_emplace(flags, static_cast<uint32_t>(values.size())).second) values.push_back(flags);
  }
  // Rounds of a piece per thread, small pieces: the encoded bytes are
  // handed on as they are made, never held whole. Fewer items than a round
  // of the largest pieces are shared out among the threads all the same.
  const size_t n = d.item_ea.size();
  const size_t per_round = std::max(1u, threads);
  const size_t piece_items = std::clamp<size_t>((n + per_round - 1) / per_round, size_t{1} << 14, size_t{1} << 18);
  std::vector<std::string> encoded(per_round);
  for (size_t first = 0; first < n; first += per_round * piece_items) {
    const size_t pieces = std::min(per_round, (n - first + piece_items - 1) / piece_items);
    for_each_job(pieces, static_cast<unsigned>(pieces), [&](size_t c, unsigned) {
      encoded[c].clear();
      encode_items(d, first + c * piece_items, std::min(n, first + (c + 1) * piece_items), index, encoded[c]);
    });
    for (size_t c = 0; c < pieces; ++c) out.append(encoded[c].data(), encoded[c].size());
  }
  out.finish();
  return values;
}

void write_xrefs(const database &d, varint_sink &out) {
  static_assert(static_cast<unsigned>(xref_kind::code) < 1u << xref_tag_bits);
  uint32_t from = 0;
  for (size_t i = 0; i < d.xref_from.size(); ++i) {
    out.put(uint64_t{d.xref_from[i] - from} << xref_tag_bits | static_cast<unsigned>(d.xref_type[i]));
    from = d.xref_from[i];
    out.put(zigzag(d.xref_to[i] - from));
  }
  out.finish();
}

void read_items(database_builder &b, varint_source &in, uint64_t count, const std::vector<flags_t> &values) {
  if (count > 0 && values.empty()) corrupt("items: no flag values");
  flags_t flags = count > 0 ? values[0] : 0;
  uint64_t end = 0;
  // Code is mostly runs of single-byte tokens: each item at the previous
  // end, with the previous flags.
  constexpr uint8_t run_mask = 0x80 | item_new_flags | item_head_mask;
  static_assert(item_tag_bits == 3 && item_new_flags == 4 && item_head_mask == 3);
  // A run's sizes, gathered and handed to the builder at once.
  std::vector<uint8_t> run(batch);
  for (uint64_t i = 0; i < count; ++i) {
    for (;;) {
      const uint64_t start = end;
      size_t n = 0;
      const uint64_t taken = in.take_bytes(std::min<uint64_t>(count - i, batch), run_mask, [&](uint8_t token) {
        if (end >= address_space) corrupt("items: an item past 4 GiB");
        run[n++] = static_cast<uint8_t>(token >> item_tag_bits);
        end += token >> item_tag_bits;
      });
      b.add_run(static_cast<ea_t>(start), run.data(), n, flags);
      i += taken;
      // A run stops at a longer token, or at the end of the bytes held.
      if (taken == 0 || i == count) break;
    }
    if (i == count) break;
    if (in.at_end()) ends_early(in, i, count);
    uint64_t token = in.next();
    uint64_t head = end;
    switch (token & item_head_mask) {
      case head_at_end:
        break;
      case head_after_end:
        head = end + in.word("gap") + 1;
        break;
      case head_before_end: {
        uint64_t back = uint64_t{in.word("overlap")} + 1;
        if (back > end) corrupt("items: an item before address 0");
        head = end - back;
        break;
      }
      default:
        corrupt("items: unknown head encoding");
    }
    if (head >= address_space) corrupt("items: an item past 4 GiB");
    if (token & item_new_flags) {
      uint32_t index = in.word("flag value index");
      if (index >= values.size()) {
        corrupt("items: flag value index " + std::to_string(index) + " out of range (" +
                std::to_string(values.size()) + " values)");
      }
      flags = values[index];
    }
    uint32_t size = static_cast<uint32_t>(token >> item_tag_bits);
    b.add_item(static_cast<ea_t>(head), size, flags);
    end = head + size;
  }
  check_ended(in, count);
}

void read_xrefs(database_builder &b, varint_source &in, uint64_t count) {
  uint32_t from = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (in.at_end()) ends_early(in, i, count);
    uint64_t token = in.next();
    uint64_t kind = token & ((1u << xref_tag_bits) - 1);
    if (kind > static_cast<unsigned>(xref_kind::code)) {
      corrupt("unknown cross-reference kind " + std::to_string(kind));
    }
    uint64_t step = token >> xref_tag_bits;
    if (step > std::numeric_limits<uint32_t>::max()) corrupt("xrefs: source step overflows 32 bits");
    from += static_cast<uint32_t>(step);
    uint32_t to = from + unzigzag(in.word("target offset"));
    b.add_xref(from, to, static_cast<xref_kind>(kind));
  }
  check_ended(in, count);
}

}  // namespace tessarin::storage::sqlite
