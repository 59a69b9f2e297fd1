/*
 * Turns a Go function table into function seeds, each with a start, a size and a name. The work is
 * done in read_table: it checks the fixed header bytes, picks the layout from the magic, then
 * walks the function list, following each entry to a record and from there to a name.
 * read_go_table runs it on a table whose place is known and lets its errors through. find_go_table
 * looks for header-like bytes in raw data and accepts a candidate only if the same full parse
 * succeeds.
 */
#include "analysis/go_table.h"

#include <cstring>
#include <string>

namespace tessarin::analysis {
namespace {

constexpr uint32_t magic_1_2 = 0xFFFFFFFB;
constexpr uint32_t magic_1_16 = 0xFFFFFFFA;
constexpr uint32_t magic_1_18 = 0xFFFFFFF0;
constexpr uint32_t magic_1_20 = 0xFFFFFFF1;
// Bounds the search for a name's terminator; a longer name is cut to this length, not rejected.
constexpr uint64_t max_name = 4096;
constexpr const char *what = "the Go function table";

[[noreturn]] void misfit(const std::string &why) {
  throw bad_file_error("corrupted Go function table: " + why);
}

bool known_magic(uint32_t m) { return m == magic_1_2 || m == magic_1_16 || m == magic_1_18 || m == magic_1_20; }

// The header's fixed bytes: magic, two zero pads, the instruction size
// quantum (1 on x86) and the pointer size.
bool header_reads(byte_view t, bool is_64bit) {
  // The size test must come first: it guards the fixed-offset reads after it.
  return t.contains(0, 8) && known_magic(t.u32(0, what)) && t.u8(4, what) == 0 && t.u8(5, what) == 0 &&
         t.u8(6, what) == 1 && t.u8(7, what) == (is_64bit ? 8 : 4);
}

class go_table {
 public:
  go_table(byte_view t, bool is_64bit) : t_(t), ptr_(is_64bit ? 8 : 4) {}

  uint64_t word(uint64_t at) const { return ptr_ == 8 ? t_.u64(at, what) : t_.u32(at, what); }
  uint64_t header_word(unsigned i) const { return word(8 + uint64_t{i} * ptr_); }

  // The view from offset on; a start outside the table is misfit.
  byte_view from(uint64_t offset, const char *part) const {
    // An offset equal to the size passes and gives an empty view, which the count check in
    // read_table then rejects.
    if (offset > t_.size) misfit(std::string(part) + " lies past the end of its section");
    return t_.sub(offset, t_.size - offset, what);
  }

  uint64_t ptr() const { return ptr_; }

 private:
  byte_view t_;
  uint64_t ptr_;
};

std::string name_at(byte_view names, uint64_t offset) {
  if (offset >= names.size) misfit("a function's name lies past the end of its section");
  const byte_view rest = names.sub(offset, std::min(names.size - offset, max_name), what);
  const std::string_view name = rest.c_string();
  // No terminator was found and the view reached the table's end. If only max_name stopped the
  // view, the cut name is kept.
  if (name.size() == rest.size && offset + rest.size == names.size)
    misfit("a function's name runs past the end of its section");
  return std::string(name);
}

void read_table(byte_view t, uint64_t text, bool is_64bit, std::vector<function_seed> &out) {
  if (!header_reads(t, is_64bit)) misfit("unknown header");
  const go_table g(t, is_64bit);
  const uint32_t magic = t.u32(0, what);
  const bool offsets = magic == magic_1_18 || magic == magic_1_20;  // 32-bit entries, relative to the text base
  const uint64_t count = g.header_word(0);
  byte_view functab, funcs, names;
  uint64_t base = 0;
  if (magic == magic_1_2) {
    // Here the list directly follows the count, and record and name offsets are relative to the
    // table's own start.
    functab = g.from(8 + g.ptr(), "the function list");
    funcs = names = t;
  } else {
    const unsigned at = offsets ? 3 : 2;  // 1.18 put the text base before the offsets
    if (offsets) base = g.header_word(2) != 0 ? g.header_word(2) : text;
    names = g.from(g.header_word(at), "the name table");
    // Always four words after the name table's offset: word 6, or word 7 with a text base. Record
    // offsets are relative to the function list.
    functab = funcs = g.from(g.header_word(at + 4), "the function list");
  }
  const uint64_t entry = offsets ? 8 : 2 * g.ptr();
  // count entries and the end of the last function.
  if (count >= functab.size / entry) misfit(std::to_string(count) + " functions do not fit its section");
  auto start_of = [&](uint64_t i) {
    return offsets ? base + functab.u32(i * entry, what) : (g.ptr() == 8 ? functab.u64(i * entry, what)
                                                                         : functab.u32(i * entry, what));
  };
  uint64_t next = start_of(0);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t start = next;
    next = start_of(i + 1);
    // Equal starts are allowed and give size 0, which a seed treats as unknown.
    if (next < start) misfit("its functions are out of order");
    const uint64_t func = offsets ? functab.u32(i * entry + 4, what)
                                  : (g.ptr() == 8 ? functab.u64(i * entry + 8, what) : functab.u32(i * entry + 4, what));
    // A function's record: its entry (a pointer, or a 32-bit offset), then its name's offset.
    const uint64_t name_field = func + (offsets ? 4 : g.ptr());
    if (!funcs.contains(name_field, 4)) misfit("a function's record lies past the end of its section");
    const int32_t name = static_cast<int32_t>(funcs.u32(name_field, what));
    if (name < 0) misfit("a function's name lies before its table");
    // Starts 0x1000 and 0x1040 give the first function size 0x40.
    out.push_back({start, next - start, name_at(names, static_cast<uint64_t>(name)), rank_go_table});
  }
}

}  // namespace

void read_go_table(byte_view table, uint64_t text, bool is_64bit, std::vector<function_seed> &seeds) {
  // Entries are appended as they are read, so a separate list keeps seeds unchanged if a later one
  // throws.
  std::vector<function_seed> found;
  read_table(table, text, is_64bit, found);
  seeds.insert(seeds.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
}

std::optional<uint64_t> find_go_table(byte_view data, uint64_t text, bool is_64bit) {
  // The magic's last three bytes and the two pads.
  static constexpr uint8_t tail[] = {0xFF, 0xFF, 0xFF, 0x00, 0x00};
  const uint8_t *begin = data.data;
  const uint8_t *end = data.data + data.size;
  // Hostile data could hold many headers, each with a long list behind it.
  unsigned attempts = 16;
  for (const uint8_t *p = begin; end - p >= 8 && attempts > 0;) {
    // Starts one byte in, since the magic's first byte must precede the tail; hit - 1 is thus
    // never before p.
    const void *hit = memmem(p + 1, static_cast<size_t>(end - p - 1), tail, sizeof tail);
    if (!hit) break;
    const uint8_t *at = static_cast<const uint8_t *>(hit) - 1;
    p = at + 1;
    const uint64_t offset = static_cast<uint64_t>(at - begin);
    const byte_view rest = data.sub(offset, data.size - offset, what);
    if (!header_reads(rest, is_64bit)) continue;
    // Only candidates with a valid header use up an attempt; chance matches of the tail cost none.
    --attempts;
    std::vector<function_seed> scratch;
    try {
      read_table(rest, text, is_64bit, scratch);
    } catch (const bad_file_error &) {
      continue;  // bytes that only look like a header
    }
    // A table that parses but lists no functions is passed over, and the search goes on.
    if (!scratch.empty()) return offset;
  }
  return std::nullopt;
}

}  // namespace tessarin::analysis
