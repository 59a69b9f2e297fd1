// Mach-O for x86-64 and arm64 (executables, dylibs, bundles, object files),
// and any one slice of a universal file: sections from the segment commands,
// functions from the symbol table and LC_FUNCTION_STARTS, imports from
// dyld's bind opcodes or the chained fixups, each symbol stub named after
// the import its slot is bound to.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "analysis/analyze.h"
#include "analysis/flow.h"
#include "analysis/image.h"

namespace tessarin::analysis {
namespace {

// Turns one Mach-O slice into the sections, function seeds, pointer slots and import names the
// analysis starts from. load_macho drives it: it picks a universal file's slice, walks the load
// commands to gather segments, sections and table views, then either links an object file in place
// or reads the loader's tables into fixups. Symbols, stubs, function starts and CFStrings come
// after that, since they depend on the bytes and slots those steps leave. When linked_bytes is
// filled, section file offsets count from the slice; otherwise they count from the start of the
// whole file.
constexpr uint32_t magic_64 = 0xFEEDFACF, magic_32 = 0xFEEDFACE;
constexpr uint32_t cpu_x86_64 = 0x01000007, cpu_arm64 = 0x0100000C, cpu_i386 = 7;
constexpr uint32_t lc_segment_64 = 0x19, lc_symtab = 0x2, lc_dysymtab = 0xB, lc_unixthread = 0x5,
                   lc_function_starts = 0x26, lc_main = 0x80000028, lc_dyld_info = 0x22,
                   lc_dyld_info_only = 0x80000022, lc_dyld_chained_fixups = 0x80000034;
constexpr uint32_t mh_object = 1;
constexpr uint32_t s_zerofill = 1, s_non_lazy_pointers = 6, s_lazy_pointers = 7, s_symbol_stubs = 8,
                   s_gb_zerofill = 0xC, s_thread_local_zerofill = 0x12;
constexpr uint32_t s_attr_pure_instructions = 0x80000000, s_attr_some_instructions = 0x400;
// Ceilings on counts the file itself supplies, tested before the loops they drive. max_slices also
// helps is_fat tell a universal header from a Java class file.
constexpr uint32_t max_commands = 65536, max_sections = 65536, max_slices = 32;
// Longest symbol name kept: a longer one is cut here, so an offset into an unterminated table
// cannot copy the whole table for each symbol.
constexpr size_t max_name = 4096;

// The universal header is big-endian while the slices' own fields are read as they stand, so the
// swap belongs to the universal header's readers alone.
uint32_t big_u32(byte_view v, uint64_t at, const char *what) { return __builtin_bswap32(v.u32(at, what)); }
uint64_t big_u64(byte_view v, uint64_t at, const char *what) { return __builtin_bswap64(v.u64(at, what)); }

// The names lipo and --arch know the architectures by.
std::string cpu_name(uint32_t cpu, uint32_t subtype) {
  switch (cpu) {
    // The subtype's top byte holds capability flags and is masked off first: 0x80000002 on arm64
    // still gives 2, arm64e.
    case cpu_x86_64: return (subtype & 0xFFFFFF) == 8 ? "x86_64h" : "x86_64";
    case cpu_arm64: return (subtype & 0xFFFFFF) == 2 ? "arm64e" : "arm64";
    case cpu_i386: return "i386";
    case 12: return "arm";
    case 0x0200000C: return "arm64_32";
    case 18: return "ppc";
    case 0x01000012: return "ppc64";
    // An unlisted architecture keeps its number in its name, so it can still be listed in messages
    // and told from another unlisted one.
    default: return "cputype " + std::to_string(cpu);
  }
}

// The 8-byte test covers both words read here. Taking 1 from the count turns 0 into 0xFFFFFFFF, so
// one unsigned comparison accepts 1 to 32 slices and refuses an empty list.
bool is_fat(byte_view file) {
  if (!file.contains(0, 8)) return false;
  const uint32_t magic = big_u32(file, 0, "the universal header");
  // Java class files share CAFEBABE; their second word is a version, far above any slice count.
  return (magic == 0xCAFEBABE || magic == 0xCAFEBABF) && big_u32(file, 4, "the universal header") - 1 < max_slices;
}

// offset counts from the universal file's first byte; the offsets inside a slice's own headers
// count from the slice instead.
struct fat_slice {
  std::string name;
  uint64_t offset = 0, size = 0;
};

// The slices of a universal file, each inside the file, none over another.
std::vector<fat_slice> read_fat(byte_view file) {
  // The wide form has 64-bit offsets and sizes, which makes its entries 32 bytes instead of 20:
  // the second entry starts at 40 there, at 28 in the narrow form.
  const bool wide = big_u32(file, 0, "the universal header") == 0xCAFEBABF;
  const uint32_t count = big_u32(file, 4, "the universal header");
  std::vector<fat_slice> slices;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t at = 8 + uint64_t{i} * (wide ? 32 : 20);
    const uint32_t cpu = big_u32(file, at, "a universal slice");
    const uint32_t subtype = big_u32(file, at + 4, "a universal slice");
    fat_slice s;
    s.name = cpu_name(cpu, subtype);
    s.offset = wide ? big_u64(file, at + 8, "a universal slice") : big_u32(file, at + 8, "a universal slice");
    s.size = wide ? big_u64(file, at + 16, "a universal slice") : big_u32(file, at + 12, "a universal slice");
    // This must come before the overlap test: once a slice is known to lie inside the file, its
    // offset plus size cannot wrap there.
    if (!file.contains(s.offset, s.size) || s.size == 0)
      throw bad_file_error("truncated or corrupted: the " + s.name + " slice lies outside the file");
    // Ranges are half-open, so slices that touch end to end pass. The pairwise comparison stays
    // cheap because is_fat has capped the count at 32.
    for (const fat_slice &o : slices) {
      if (s.offset < o.offset + o.size && o.offset < s.offset + s.size)
        throw bad_file_error("corrupted Mach-O: the " + s.name + " and " + o.name + " slices overlap");
      // load_macho picks a slice by name alone, so two of one name would leave the choice
      // ambiguous.
      if (o.name == s.name) throw bad_file_error("corrupted Mach-O: two " + s.name + " slices");
    }
    slices.push_back(std::move(s));
  }
  return slices;
}

std::string slice_list(const std::vector<fat_slice> &slices) {
  std::string out;
  for (const fat_slice &s : slices) out += (out.empty() ? "" : ", ") + s.name;
  return out;
}

// A section as its header describes it, kept beside the image_section made from it because stubs
// and relocations need the extra fields. Those that get no image_section stay in the list too,
// with mapped false.
struct macho_section {
  std::string name;
  uint64_t address = 0, size = 0, file_offset = 0;  // file_offset within the slice
  // For a symbol stub section, reserved1 is its first index in the indirect symbol table and
  // reserved2 the size of one stub.
  uint32_t type = 0, reserved1 = 0, reserved2 = 0;
  uint32_t reloff = 0, nreloc = 0;  // an object file's relocations
  bool mapped = false, executable = false;
};

// Kept in command order, empty ones included: the opcodes and the chained starts name a segment by
// its index, so dropping or sorting any would redirect their slots.
struct macho_segment {
  uint64_t vmaddr = 0, vmsize = 0, fileoff = 0, filesize = 0;
};

// What the loader's tables say of the image's pointer-sized words: which hold
// an import (by name) and which an address of the image's own.
struct fixups {
  // In the order read, duplicates included: the first bind at an address is the one whose name
  // load_macho keeps.
  std::vector<std::pair<uint64_t, std::string>> binds;  // own address, symbol
  std::vector<std::pair<uint64_t, uint64_t>> rebases;   // own address, the address it holds (0: read it)
  // Becomes pointer_slots::known: set when the loader's tables were there to read, even if they
  // yielded no slot.
  bool present = false;
};

// The 8-byte words at own addresses, as `bytes` holds them; 0 where no
// section's bytes do. Sections are looked up by address, so a file of many
// sections and many words costs n log n.
class word_reader_of {
 public:
  // Keeps pointers into sections, so that vector must not grow or be reordered while the reader is
  // in use. Sections without file bytes are left out.
  word_reader_of(byte_view bytes, const std::vector<image_section> &sections) : bytes_(bytes) {
    for (const image_section &s : sections)
      if (s.file_size > 0) by_address_.push_back(&s);
    std::sort(by_address_.begin(), by_address_.end(),
              [](const image_section *a, const image_section *b) { return a->address < b->address; });
  }
  uint64_t operator()(uint64_t own) const {
    // upper_bound finds the first section that starts after the address, so the candidate is the
    // one before it; when there is none before, the address lies below them all.
    auto it = std::upper_bound(by_address_.begin(), by_address_.end(), own,
                               [](uint64_t a, const image_section *s) { return a < s->address; });
    if (it == by_address_.begin()) return 0;
    const image_section &s = **--it;
    const uint64_t at = own - s.address;
    // The first test keeps the subtraction from wrapping, and the second wants all 8 bytes: with
    // file_size 16, an offset of 8 is read and 9 gives 0.
    if (at >= s.file_size || s.file_size - at < 8 || !bytes_.contains(s.file_offset + at, 8)) return 0;
    return bytes_.u64(s.file_offset + at, "a slot");
  }

 private:
  byte_view bytes_;
  std::vector<const image_section *> by_address_;
};

// The own address of a segment's offset, when its segment's bytes in the
// file hold it (the loader writes no slot into zero fill).
bool segment_address(const std::vector<macho_segment> &segments, uint64_t index, uint64_t offset, uint64_t &out) {
  // Also catches UINT64_MAX, the index both opcode readers hold until the stream selects a
  // segment.
  if (index >= segments.size()) return false;
  const macho_segment &s = segments[index];
  const uint64_t held = std::min(s.vmsize, s.filesize);
  // The whole 8-byte slot must fit: with 0x1000 bytes held, 0xFF8 is the last offset accepted.
  // Testing offset first keeps the subtraction from wrapping.
  if (offset >= held || held - offset < 8) return false;
  out = s.vmaddr + offset;
  return true;
}

// dyld's bind opcodes: one stream of binds, or (lazy) many, each ended by DONE.
void read_binds(byte_view stream, const std::vector<macho_segment> &segments, bool lazy, uint64_t budget,
                fixups &out) {
  // Symbol, segment and offset persist from one opcode to the next, across DONE in a lazy stream
  // too, so one name can serve several binds.
  byte_cursor c(stream);
  std::string symbol;
  uint64_t segment = UINT64_MAX, offset = 0;
  // Spends budget before looking at the address, so binds that land outside the segments' file
  // bytes, and are dropped without an error, still count towards the limit.
  auto bind = [&] {
    uint64_t address;
    if (budget == 0) throw bad_file_error("corrupted Mach-O: the bind opcodes bind more slots than the image holds");
    --budget;
    if (segment_address(segments, segment, offset, address)) out.binds.emplace_back(address, symbol);
  };
  while (!c.empty()) {
    const uint8_t byte = c.u8("the bind opcodes");
    const uint8_t op = byte & 0xF0, imm = byte & 0x0F;
    switch (op) {
      case 0x00:  // DONE
        // In the lazy stream DONE merely separates entries, so reading goes on to the stream's
        // end; in the others it ends the stream.
        if (!lazy) return;
        break;
      case 0x10: case 0x30: case 0x50: break;  // dylib ordinal, special dylib, type
      case 0x20: c.varint("the bind opcodes"); break;
      case 0x40: {
        // A name as long as all that remains has no terminator. The skip uses the full length even
        // when the stored symbol is cut to max_name, or the next opcode would be read from the
        // middle of the name.
        const std::string_view name = c.rest().c_string();
        if (name.size() == c.rest().size) throw bad_file_error("truncated or corrupted: a bound symbol's name lies outside the file");
        symbol.assign(name.substr(0, max_name));
        c.skip(name.size() + 1, "the bind opcodes");
        break;
      }
      // The addend is read just to step over it; the binds recorded here carry none.
      case 0x60: c.signed_varint("the bind opcodes"); break;
      case 0x70:
        segment = imm;
        offset = c.varint("the bind opcodes");
        break;
      // Unsigned arithmetic wraps, so a distance close to 2^64 moves the offset backwards.
      case 0x80: offset += c.varint("the bind opcodes"); break;
      case 0x90:
        bind();
        offset += 8;
        break;
      case 0xA0:
        bind();
        // The distance counts from the end of the slot just bound, hence the extra 8; the bind
        // must come before the offset moves.
        offset += c.varint("the bind opcodes") + 8;
        break;
      case 0xB0:
        bind();
        // The immediate counts whole words to pass over: 3 moves the offset by 32, past the bound
        // slot and three more.
        offset += uint64_t{imm} * 8 + 8;
        break;
      case 0xC0: {
        // Count comes before skip in the stream. A count of 3 with a skip of 8 from offset 0x10
        // binds 0x10, 0x20 and 0x30 and leaves the offset at 0x40.
        const uint64_t count = c.varint("the bind opcodes"), skip = c.varint("the bind opcodes");
        // Tested before the loop so that a huge count is refused before it records any slot.
        if (count > budget) throw bad_file_error("corrupted Mach-O: the bind opcodes bind more slots than the image holds");
        for (uint64_t i = 0; i < count; ++i) {
          bind();
          offset += skip + 8;
        }
        break;
      }
      default:  // threaded binds belong to chained pointers, which this stream does not describe
        return;
    }
  }
}

// dyld's rebase opcodes: the words that hold an address of the image.
void read_rebases(byte_view stream, const std::vector<macho_segment> &segments, uint64_t budget, fixups &out) {
  byte_cursor c(stream);
  uint64_t segment = UINT64_MAX, offset = 0;
  // Takes the whole count from the budget at once, then records each slot with value 0, which
  // tells load_macho to read the address from the section's bytes later. Slots outside the
  // segments' file bytes are passed over but still advance the offset.
  auto rebase = [&](uint64_t count, uint64_t step) {
    if (count > budget) throw bad_file_error("corrupted Mach-O: the rebase opcodes rebase more slots than the image holds");
    budget -= count;
    for (uint64_t i = 0; i < count; ++i) {
      uint64_t address;
      if (segment_address(segments, segment, offset, address)) out.rebases.emplace_back(address, 0);
      offset += step;
    }
  };
  while (!c.empty()) {
    const uint8_t byte = c.u8("the rebase opcodes");
    const uint8_t op = byte & 0xF0, imm = byte & 0x0F;
    switch (op) {
      case 0x00: return;
      case 0x10: break;  // type
      case 0x20:
        segment = imm;
        offset = c.varint("the rebase opcodes");
        break;
      case 0x30: offset += c.varint("the rebase opcodes"); break;
      case 0x40: offset += uint64_t{imm} * 8; break;
      // With an immediate of 2 and an offset of 0x10, this records 0x10 and 0x18 and leaves the
      // offset at 0x20.
      case 0x50: rebase(imm, 8); break;
      case 0x60: rebase(c.varint("the rebase opcodes"), 8); break;
      case 0x70: {
        const uint64_t skip = c.varint("the rebase opcodes");
        rebase(1, skip + 8);
        break;
      }
      case 0x80: {
        const uint64_t count = c.varint("the rebase opcodes"), skip = c.varint("the rebase opcodes");
        rebase(count, skip + 8);
        break;
      }
      // An unknown opcode is an error here, whereas read_binds just stops at one.
      default: throw bad_file_error("corrupted Mach-O: an unknown rebase opcode");
    }
  }
}

// LC_DYLD_CHAINED_FIXUPS: per page of a segment, a chain of the words the
// loader rewrites, each a rebase (its target) or a bind (an import's index).
// The words are decoded in `bytes`, the slice's copy: binds to zero,
// rebases to the address they stand for.
void read_chained_fixups(byte_view data, const std::vector<macho_segment> &segments, uint64_t image_base,
                         std::vector<uint8_t> &bytes, fixups &out) {
  const uint32_t starts = data.u32(4, "the chained fixups"), imports = data.u32(8, "the chained fixups");
  const uint32_t symbols = data.u32(12, "the chained fixups"), import_count = data.u32(16, "the chained fixups");
  const uint32_t import_format = data.u32(20, "the chained fixups");
  // The size of one import entry by format; zero marks a format this reader cannot index.
  const unsigned import_size = import_format == 1 ? 4 : import_format == 2 ? 8 : import_format == 3 ? 16 : 0;
  if (import_size == 0) throw bad_file_error("corrupted Mach-O: chained fixups of an unknown import format");
  const byte_view import_table = data.sub(imports, uint64_t{import_count} * import_size, "the chained imports");
  // The names run from their offset to the end of the data; min keeps the length from wrapping
  // when the offset lies past that end.
  const byte_view names = data.sub(symbols, data.size - std::min<uint64_t>(symbols, data.size), "the chained imports' names");
  // An ordinal past the table throws, but a name offset past the names gives an empty name. The
  // offset sits in the first word's top 23 bits, or in the top 32 of 64 for format 3: a first word
  // of 0xA01 puts the name at offset 5.
  auto import_name = [&](uint64_t ordinal) -> std::string {
    if (ordinal >= import_count) throw bad_file_error("corrupted Mach-O: a chained bind names no import");
    const uint64_t name = import_format == 3 ? import_table.u64(ordinal * 16, "a chained import") >> 32
                                             : import_table.u32(ordinal * import_size, "a chained import") >> 9;
    if (name >= names.size) return {};
    return std::string(names.sub(name, std::min<uint64_t>(names.size - name, max_name), "a name").c_string());
  };
  // A view of the very bytes being rewritten below. It stays valid because this function
  // overwrites words in place and does not resize the vector.
  const byte_view image = {bytes.data(), bytes.size()};
  const uint32_t segment_count = data.u32(starts, "the chained fixups' starts");
  for (uint32_t i = 0; i < segment_count && i < segments.size(); ++i) {
    const uint32_t info = data.u32(starts + 4 + uint64_t{i} * 4, "the chained fixups' starts");
    // Zero marks a segment that has no chains; other values are offsets from the starts table, not
    // from the data's beginning.
    if (info == 0) continue;
    const uint64_t at = uint64_t{starts} + info;
    const uint16_t page_size = data.u16(at + 4, "a segment's chained starts");
    const uint16_t format = data.u16(at + 6, "a segment's chained starts");
    const uint16_t page_count = data.u16(at + 20, "a segment's chained starts");
    // DYLD_CHAINED_PTR_64 and _64_OFFSET, and arm64e's three user-space forms.
    const bool arm64e = format == 1 || format == 9 || format == 12;
    // Segments in other pointer formats are passed over, and their words stay as the file has
    // them.
    if (format != 2 && format != 6 && !arm64e) continue;
    const macho_segment &seg = segments[i];
    if (page_size == 0) throw bad_file_error("corrupted Mach-O: a segment's chained fixups have no page size");
    for (uint16_t p = 0; p < page_count; ++p) {
      uint64_t offset = data.u16(at + 22 + uint64_t{p} * 2, "a segment's chained starts");
      // This value marks a page without fixups; otherwise it is the offset of the chain's first
      // word in the page.
      if (offset == 0xFFFF) continue;
      const uint64_t page = uint64_t{p} * page_size;
      for (;;) {
        // Each step goes forward within the page, so no chain loops.
        if (offset + 8 > page_size || page + offset + 8 > seg.filesize)
          throw bad_file_error("corrupted Mach-O: a chained fixup leaves its page");
        // load_macho has checked that each segment's file range lies inside the slice, so with the
        // page test above, the write below stays within bytes.
        const uint64_t file_at = seg.fileoff + page + offset;
        const uint64_t word = image.u64(file_at, "a chained fixup");
        const uint64_t address = seg.vmaddr + page + offset;
        uint64_t next, value = 0;
        if (arm64e) {
          // The link to the next word counts in 8-byte units in these forms and in 4-byte units in
          // the others: a link of 2 moves 16 bytes here and 8 there.
          next = word >> 51 & 0x7FF;
          const bool bind = word >> 62 & 1, auth = word >> 63 & 1;
          if (bind) {
            // The import's ordinal is 24 bits wide in format 12 and 16 bits in the other two
            // arm64e forms.
            out.binds.emplace_back(address, import_name(format == 12 ? word & 0xFFFFFF : word & 0xFFFF));
          } else {
            // An authenticated rebase holds a 32-bit offset from the image base. A plain one holds
            // 43 bits of target, with 8 more bits that belong in the pointer's top byte.
            value = auth ? word & 0xFFFFFFFF : (word & ((uint64_t{1} << 43) - 1)) | (word >> 43 & 0xFF) << 56;
            // A plain rebase in format 1 already holds a full address; the other cases hold an
            // offset that needs the base.
            if (auth || format != 1) value += image_base;
            out.rebases.emplace_back(address, value);
          }
          offset += next * 8;
        } else {
          next = word >> 51 & 0xFFF;
          if (word >> 63) {
            out.binds.emplace_back(address, import_name(word & 0xFFFFFF));
          } else {
            value = (word & ((uint64_t{1} << 36) - 1)) | (word >> 36 & 0xFF) << 56;
            // Format 2 holds an address, format 6 an offset: a target of 0x4000 with a base of
            // 0x100000000 becomes 0x100004000.
            if (format == 6) value += image_base;
            out.rebases.emplace_back(address, value);
          }
          offset += next * 4;
        }
        // Overwrites the word that also held the link, so next must be taken out before this. A
        // bind leaves zero, since value was not set.
        std::memcpy(bytes.data() + file_at, &value, 8);
        if (next == 0) break;
      }
    }
  }
  out.present = true;
}

// An object file linked in place, as ld64 would: every relocation of its
// sections applied to `bytes` (the slice's copy), the sections already at
// their own addresses (moved up by shift). Each undefined symbol a
// relocation names becomes a stub of its own in a section `extern` (a
// return, 1 byte on x86-64, 4 on arm64), named after it, so that calls to it
// read as calls to the import. A load through the GOT becomes the address's
// own computation (x86-64 `mov` to `lea`, arm64 `ldr` to `add`).
void link_object(byte_view m, const std::vector<macho_section> &sections, byte_view symbols, bool arm,
                 uint64_t shift, const std::function<std::string(uint32_t)> &name_at, std::vector<uint8_t> &bytes,
                 image &out) {
  const uint64_t nsyms = symbols.size / 16;
  struct relocation {
    const macho_section *section;
    uint32_t address, info;
  };
  // Every section's relocations in file order. The order matters because some entries modify or
  // pair with the one after them.
  std::vector<relocation> all;
  std::unordered_map<uint32_t, uint64_t> stub_of;  // undefined symbol -> its stub
  std::vector<uint32_t> undefined;
  uint64_t free_address = 0;
  for (const macho_section &s : sections) {
    free_address = std::max(free_address, s.address + s.size);
    if (s.nreloc == 0) continue;
    const byte_view table = m.sub(s.reloff, uint64_t{s.nreloc} * 8, "a section's relocations");
    for (uint64_t i = 0; i < s.nreloc; ++i) {
      const uint32_t address = table.u32(i * 8, "a relocation"), info = table.u32(i * 8 + 4, "a relocation");
      // The top bit must be tested before info is split up, as a scattered entry lays out its
      // fields differently.
      if (address & 0x80000000u) continue;  // scattered: 32-bit files only
      all.push_back({&s, address, info});
      const uint32_t symbol = info & 0xFFFFFF, type = info >> 28;
      const bool external = info >> 27 & 1;
      if (!external || (arm && type == 10)) continue;  // section-relative; arm64's ADDEND
      if (symbol >= nsyms)
        throw bad_file_error("corrupted Mach-O: a relocation of " + s.name + " names symbol " + std::to_string(symbol) +
                             " of " + std::to_string(nsyms));
      // A type of 0 under the mask is an undefined symbol. The map keeps each to one stub however
      // many relocations name it; the 0 stored here is a placeholder until the stubs get
      // addresses.
      if ((symbols.u8(uint64_t{symbol} * 16 + 4, "a symbol") & 0x0E) == 0 && !stub_of.contains(symbol)) {
        stub_of[symbol] = 0;
        undefined.push_back(symbol);
      }
    }
  }
  if (!undefined.empty()) {
    const unsigned stub_size = arm ? 4 : 1;
    image_section ext;
    ext.name = "extern";
    // Placed after the highest section and rounded up to 16: a last end of 0x1234 puts the stubs
    // at 0x1240.
    ext.address = (free_address + 15) & ~uint64_t{15};
    ext.size = ext.file_size = undefined.size() * stub_size;
    // Taken before the stubs are appended, so it is where the first will land. The offset refers
    // to the linked copy, not to the file.
    ext.file_offset = bytes.size();
    ext.executable = true;
    for (size_t k = 0; k < undefined.size(); ++k) {
      const uint64_t at = ext.address + k * stub_size;
      stub_of[undefined[k]] = at;
      out.seeds.push_back({at, stub_size, name_at(symbols.u32(uint64_t{undefined[k]} * 16, "a symbol")), rank_symbol});
      if (arm) {
        const uint8_t ret[] = {0xC0, 0x03, 0x5F, 0xD6};
        bytes.insert(bytes.end(), ret, ret + 4);
      } else {
        bytes.push_back(0xC3);
      }
    }
    out.sections.push_back(ext);
  }
  // Gives an undefined symbol its stub, a section's symbol its moved address, and an absolute
  // symbol its value unshifted. For other kinds known is false and the relocation is left
  // unapplied.
  auto target_of = [&](uint32_t symbol, bool &known) -> uint64_t {
    known = true;
    if (auto it = stub_of.find(symbol); it != stub_of.end()) return it->second;
    const uint8_t type = symbols.u8(uint64_t{symbol} * 16 + 4, "a symbol");
    const uint64_t value = symbols.u64(uint64_t{symbol} * 16 + 8, "a symbol");
    if ((type & 0x0E) == 0x0E) return value + shift;
    if ((type & 0x0E) == 0x02) return value;
    known = false;
    return 0;
  };
  int64_t addend = 0;  // arm64's ADDEND, for the relocation after it
  for (size_t i = 0; i < all.size(); ++i) {
    const relocation &r = all[i];
    // The fields of info from the low end: 24 bits of symbol, then a pc-relative bit, two bits of
    // width, the external bit and four of type. 0x2D000005 is type 2, external, 4 bytes wide,
    // symbol 5.
    const uint32_t symbol = r.info & 0xFFFFFF, type = r.info >> 28, width = 1u << (r.info >> 25 & 3);
    const bool external = r.info >> 27 & 1;
    // The pending addend is taken and cleared at each entry, so it reaches the very next
    // relocation and no later one.
    const int64_t extra = addend;
    addend = 0;
    if (arm && type == 10) {
      // The symbol field is a signed 24-bit number here, widened by shifting up and back: 0xFFFFFC
      // becomes -4.
      addend = static_cast<int64_t>(static_cast<uint64_t>(symbol) << 40) >> 40;
      continue;
    }
    // Comparing the address with the size first keeps the subtraction from wrapping.
    if (r.address > r.section->size || r.section->size - r.address < width)
      throw bad_file_error("corrupted Mach-O: a relocation of " + r.section->name + " lies outside it");
    if (r.section->size > 0 && !m.contains(r.section->file_offset, r.section->size)) continue;  // zero fill
    // bytes began as a copy of the slice and has grown at its end alone, so the slice's offsets
    // still hold in it.
    const uint64_t at = r.section->file_offset + r.address;  // in bytes
    const uint64_t place = r.section->address + r.address;
    auto read = [&](unsigned n) {
      uint64_t v = 0;
      std::memcpy(&v, bytes.data() + at, n);
      return v;
    };
    auto write = [&](uint64_t v, unsigned n) { std::memcpy(bytes.data() + at, &v, n); };
    // A difference of two symbols: left as the assembler wrote it.
    if (type == (arm ? 1u : 5u)) {
      // Skips the other half of the pair as well: applying it alone would add an address to a
      // value that must stay a distance. Two places moved up by the same shift remain as far
      // apart.
      ++i;
      continue;
    }
    const bool is_unsigned = type == 0;
    if (!external) {
      // The value in place is already the object's own address: moved up with it.
      if (is_unsigned && (width == 8 || width == 4)) write(read(width) + shift, width);
      // Other section-relative entries need no change, because both the code and what it refers to
      // move by the same shift.
      continue;
    }
    bool known;
    const uint64_t target = target_of(symbol, known);
    if (!known) continue;
    if (is_unsigned) {
      // The value in place is the addend on both machines; extra adds arm64's separate one and is
      // zero on x86-64.
      if (width == 8 || width == 4) write(target + read(width) + static_cast<uint64_t>(extra), width);
      continue;
    }
    if (!arm) {
      // BRANCH, SIGNED(_1/_2/_4), GOT_LOAD, GOT: 32-bit from the next instruction.
      if (type < 1 || type > 8 || type == 5 || width != 4) continue;
      const auto stored = static_cast<int64_t>(static_cast<int32_t>(read(4)));
      // The opcode byte sits two bytes before the displacement, with the ModRM byte between. The
      // address test keeps this from looking before the section's start.
      if (type == 3 && r.address >= 2 && bytes[at - 2] == 0x8B) bytes[at - 2] = 0x8D;
      // With a target of 0x2000, a place of 0x1010 and 0 stored, the displacement is 0x2000 -
      // 0x1014 = 0xFEC. The sign-extended stored value is kept as the offset from the symbol.
      write(target + static_cast<uint64_t>(stored) - (place + 4), 4);
      continue;
    }
    if (width != 4) continue;
    const uint64_t s = target + static_cast<uint64_t>(extra);
    uint32_t insn = static_cast<uint32_t>(read(4));
    switch (type) {
      case 2:  // BRANCH26
        // The distance counts in instructions: from 0x1000 to 0x1100 it is 0x40. The top six bits
        // stay, so a call remains a call and a jump a jump; a backward distance survives as its
        // low 26 bits.
        insn = (insn & 0xFC000000) | (static_cast<uint32_t>((s - place) >> 2) & 0x03FFFFFF);
        break;
      case 3: case 5: {  // PAGE21, GOT_LOAD_PAGE21
        // Whole pages between the two places, whatever their offsets within them: from 0x1004 to
        // 0x3010 it is 2. The low two bits go to bits 29 and 30, the other 19 to bit 5 upwards,
        // and the register is kept.
        const uint64_t pages = ((s & ~uint64_t{0xFFF}) - (place & ~uint64_t{0xFFF})) >> 12;
        insn = (insn & 0x9F00001F) | static_cast<uint32_t>(pages & 3) << 29 | static_cast<uint32_t>(pages >> 2 & 0x7FFFF) << 5;
        break;
      }
      case 4: case 6: {  // PAGEOFF12, GOT_LOAD_PAGEOFF12
        const uint32_t offset = static_cast<uint32_t>(s & 0xFFF);
        if (type == 6 && (insn & 0xFFC00000) == 0xF9400000) {
          insn = 0x91000000 | offset << 10 | (insn & 0x3FF);  // ldr xD, [xN, #slot] -> add xD, xN, #address
        } else if ((insn & 0x3B000000) == 0x39000000) {  // a load or store of an unsigned offset, scaled
          // The top two bits give the access size as a power of two, and the field counts in that
          // unit: an 8-byte load at offset 0x18 stores 3.
          unsigned scale = insn >> 30;
          if ((insn & 0x04800000) == 0x04800000) scale = 4;  // a 128-bit vector register
          insn = (insn & 0xFFC003FF) | (offset >> scale & 0xFFF) << 10;
        } else {
          insn = (insn & 0xFFC003FF) | offset << 10;
        }
        break;
      }
      // This continues the relocation loop, so an unhandled type does not reach the write below
      // and leaves the instruction as it was.
      default: continue;
    }
    write(insn, 4);
  }
}

// out.slice is read on entry; the other fields are filled as the file is walked, so an exception
// leaves out partly filled.
void load_macho(byte_view file, image &out) {
  byte_view m = file;
  if (is_fat(file)) {
    const std::vector<fat_slice> slices = read_fat(file);
    const fat_slice *pick = nullptr;
    // Without a requested name, a slice is taken when it is the sole one; with several, the caller
    // has to choose.
    for (const fat_slice &s : slices)
      if (s.name == out.slice || (out.slice.empty() && slices.size() == 1)) pick = &s;
    if (!pick && out.slice.empty())
      throw bad_file_error("a universal file of " + slice_list(slices) + ": --arch NAME picks one");
    if (!pick) throw bad_file_error("no " + out.slice + " slice: the universal file holds " + slice_list(slices));
    m = file.sub(pick->offset, pick->size, "a universal slice");
    out.properties["slice"] = pick->name;
  }
  const uint32_t magic = m.u32(0, "the Mach-O header");
  const uint32_t cpu = m.u32(4, "the Mach-O header");
  const std::string name = cpu_name(cpu, m.u32(8, "the Mach-O header"));
  // A universal file can carry slices that are not Mach-O, such as archives, and recognise_macho
  // looks no further than the universal header for those.
  if (magic != magic_64 && magic != magic_32) throw bad_file_error("not a Mach-O file: a universal slice of " + name);
  // A thin file sets no slice property, so a requested architecture is compared with the file's
  // own here.
  if (!out.properties.contains("slice") && !out.slice.empty() && out.slice != name)
    throw bad_file_error("no " + out.slice + " slice: the file holds " + name + " alone");
  if (magic == magic_32 || (cpu != cpu_x86_64 && cpu != cpu_arm64))
    throw bad_file_error("unsupported architecture: Mach-O for " + name + " (only x86-64 and arm64)");
  const bool arm = cpu == cpu_arm64;
  const uint32_t filetype = m.u32(12, "the Mach-O header");
  const uint32_t ncmds = m.u32(16, "the Mach-O header");
  const uint32_t sizeofcmds = m.u32(20, "the Mach-O header");
  if (ncmds > max_commands) throw bad_file_error("corrupted Mach-O: too many load commands");
  const byte_view commands = m.sub(32, sizeofcmds, "the load commands");
  // m is a view into file's memory, so the difference is where the slice starts; it is 0 for a
  // thin file.
  const uint64_t slice_offset = static_cast<uint64_t>(m.data - file.data);
  out.format = "Mach-O64";
  out.machine = arm ? arch::arm64 : arch::x86_64;
  // An object file's sections start at 0: moved up a page, as its
  // references are relative to the code.
  const uint64_t shift = filetype == mh_object ? 0x1000 : 0;

  std::vector<macho_section> sections;
  std::vector<macho_segment> segments;
  uint64_t text_base = 0, entry_offset = 0, entry_address = 0;
  bool have_text = false, have_main = false;
  // A view whose command is absent stays empty, and the loops over it further down then do
  // nothing.
  byte_view symbols, strings, indirect, starts, chained;
  byte_view rebase_stream, bind_streams[3];  // bind, weak, lazy
  for (uint64_t at = 0, k = 0; k < ncmds; ++k) {
    const uint32_t cmd = commands.u32(at, "a load command");
    const uint32_t size = commands.u32(at + 4, "a load command");
    // The minimum size guarantees that each step moves forward, and the command must end inside
    // the area sizeofcmds gives.
    if (size < 8 || size % 8 != 0 || !commands.contains(at, size))
      throw bad_file_error("corrupted Mach-O: a load command runs past the others' end");
    const byte_view c = commands.sub(at, size, "a load command");
    at += size;
    auto linkedit = [&](uint64_t where, const char *what) {
      return m.sub(c.u32(where, what), c.u32(where + 4, what), what);
    };
    if (cmd == lc_segment_64) {
      macho_segment seg;
      seg.vmaddr = c.u64(24, "a segment command");
      seg.vmsize = c.u64(32, "a segment command");
      seg.fileoff = c.u64(40, "a segment command");
      seg.filesize = c.u64(48, "a segment command");
      const uint32_t nsects = c.u32(64, "a segment command");
      if (!m.contains(seg.fileoff, seg.filesize)) throw bad_file_error("truncated or corrupted: a segment lies outside the file");
      if (nsects > max_sections || !c.contains(72, uint64_t{nsects} * 80))
        throw bad_file_error("corrupted Mach-O: a segment's sections run past its command");
      // The segment that maps the start of the slice holds the header, and LC_MAIN and
      // LC_FUNCTION_STARTS count from its address. Requiring file bytes passes over __PAGEZERO,
      // which has none.
      if (seg.fileoff == 0 && seg.filesize > 0 && !have_text) {
        text_base = seg.vmaddr;
        have_text = true;
      }
      // Empty segments cover no address, so they are kept out of the comparison on both sides.
      if (seg.vmsize > 0)
        for (const macho_segment &o : segments)
          if (o.vmsize > 0 && seg.vmaddr < o.vmaddr + o.vmsize && o.vmaddr < seg.vmaddr + seg.vmsize)
            throw bad_file_error("corrupted Mach-O: two segments overlap");
      segments.push_back(seg);
      for (uint32_t i = 0; i < nsects; ++i) {
        const byte_view h = c.sub(72 + uint64_t{i} * 80, 80, "a section");
        macho_section s;
        // The name field is 16 bytes and has no terminator when the name fills it, so the view is
        // cut to the field first.
        s.name = std::string(h.sub(0, 16, "a section").c_string().substr(0, 16));
        s.address = h.u64(32, "a section") + shift;
        s.size = h.u64(40, "a section");
        s.file_offset = h.u32(48, "a section");
        const uint32_t flags = h.u32(64, "a section");
        s.type = flags & 0xFF;
        s.reserved1 = h.u32(68, "a section");
        s.reserved2 = h.u32(72, "a section");
        s.reloff = h.u32(56, "a section");
        s.nreloc = h.u32(60, "a section");
        s.executable = (flags & (s_attr_pure_instructions | s_attr_some_instructions)) != 0;
        const bool zero_fill = s.type == s_zerofill || s.type == s_gb_zerofill || s.type == s_thread_local_zerofill;
        // Thread-local zero fill gets no image_section, but its macho_section is still recorded
        // below.
        if (s.size > 0 && s.type != s_thread_local_zerofill) {
          image_section is;
          is.name = s.name;
          is.address = s.address;
          is.size = s.size;
          is.executable = s.executable;
          if (!zero_fill) {
            if (!m.contains(s.file_offset, s.size))
              throw bad_file_error("truncated or corrupted: section " + s.name + " extends past the end of the file");
            // Made relative to the whole file here; load_macho takes the slice's offset off again
            // if the sections come to refer to linked_bytes.
            is.file_offset = slice_offset + s.file_offset;
            is.file_size = s.size;
          }
          out.sections.push_back(std::move(is));
          s.mapped = true;
          if (s.type == s_non_lazy_pointers || s.type == s_lazy_pointers)
            out.address_tables.emplace_back(s.address, s.address + s.size);
          if (arm && s.type == s_non_lazy_pointers) out.got_sections.emplace_back(s.address, s.address + s.size);
        }
        sections.push_back(std::move(s));
      }
    } else if (cmd == lc_symtab) {
      const uint32_t symoff = c.u32(8, "LC_SYMTAB"), nsyms = c.u32(12, "LC_SYMTAB");
      const uint32_t stroff = c.u32(16, "LC_SYMTAB"), strsize = c.u32(20, "LC_SYMTAB");
      symbols = m.sub(symoff, uint64_t{nsyms} * 16, "the symbol table");
      strings = m.sub(stroff, strsize, "the string table");
    } else if (cmd == lc_dysymtab) {
      const uint32_t off = c.u32(56, "LC_DYSYMTAB"), n = c.u32(60, "LC_DYSYMTAB");
      indirect = m.sub(off, uint64_t{n} * 4, "the indirect symbol table");
    } else if (cmd == lc_function_starts) {
      starts = linkedit(8, "LC_FUNCTION_STARTS");
    } else if (cmd == lc_dyld_chained_fixups) {
      chained = linkedit(8, "LC_DYLD_CHAINED_FIXUPS");
    } else if (cmd == lc_dyld_info || cmd == lc_dyld_info_only) {
      rebase_stream = linkedit(8, "LC_DYLD_INFO");
      for (unsigned i = 0; i < 3; ++i) bind_streams[i] = linkedit(16 + i * 8, "LC_DYLD_INFO");
    } else if (cmd == lc_main) {
      entry_offset = c.u64(8, "LC_MAIN");
      have_main = true;
    } else if (cmd == lc_unixthread && !arm && c.size >= 16 + 17 * 8 && c.u32(8, "LC_UNIXTHREAD") == 4) {
      // The registers begin 16 bytes into the command, 8 bytes each, which puts register 16 at
      // byte 144.
      entry_address = c.u64(16 + 16 * 8, "LC_UNIXTHREAD");  // rip of x86_THREAD_STATE64
    } else if (cmd == lc_unixthread && arm && c.size >= 16 + 33 * 8 && c.u32(8, "LC_UNIXTHREAD") == 6) {
      // The same layout with 33 registers' worth of room: number 32 is at byte 272.
      entry_address = c.u64(16 + 32 * 8, "LC_UNIXTHREAD");  // pc of ARM_THREAD_STATE64
    }
  }
  if (out.sections.empty()) throw bad_file_error("no mapped sections");
  // Without a segment that maps the header, the first section listed stands in, its address
  // already moved by shift.
  out.image_base = have_text ? text_base : out.sections.front().address;

  // An offset past the string table gives an empty name rather than an error, so one bad name does
  // not cost the whole file.
  auto name_at = [&](uint32_t offset) {
    if (offset >= strings.size) return std::string();
    const byte_view rest = strings.sub(offset, std::min<uint64_t>(strings.size - offset, max_name), "a name");
    return std::string(rest.c_string());
  };
  // The loader's tables: what each pointer-sized word it rewrites holds.
  fixups loader;
  // No more slots than the file's words: a count in the opcodes costs no
  // more than the file is long.
  uint64_t budget = 16;
  // For one segment of 0x4000 file bytes this allows 2048 + 16 = 2064 slots. The budget is passed
  // by value, so each stream gets the full amount.
  for (const macho_segment &s : segments) budget += s.filesize / 8;
  if (filetype == mh_object) {
    out.linked_bytes.assign(m.data, m.data + m.size);
    // The copy begins at the slice, so offsets lose the slice's own. This has to precede
    // link_object, whose extern section is added with an offset already in the copy.
    for (image_section &s : out.sections)
      if (s.file_size > 0) s.file_offset -= slice_offset;
    link_object(m, sections, symbols, arm, shift, name_at, out.linked_bytes, out);
  } else {
    if (chained.size > 0) {
      out.linked_bytes.assign(m.data, m.data + m.size);
      read_chained_fixups(chained, segments, out.image_base, out.linked_bytes, loader);
      for (image_section &s : out.sections)
        if (s.file_size > 0) s.file_offset -= slice_offset;
    } else {
      // Opcode streams leave the bytes alone: these rebases are recorded as slots, and the file's
      // own words supply their addresses.
      read_rebases(rebase_stream, segments, budget, loader);
      // Ordinary binds are read first, then weak, then lazy. Since the first bind at an address
      // wins, this order decides which name a slot keeps.
      for (unsigned i = 0; i < 3; ++i) read_binds(bind_streams[i], segments, i == 2, budget, loader);
      loader.present = rebase_stream.size > 0 || bind_streams[0].size > 0 || bind_streams[2].size > 0;
    }
  }
  // Taken after the linking and the fixups: link_object appends to linked_bytes, which may move
  // its storage and leave an earlier view dangling.
  const byte_view bytes = out.linked_bytes.empty() ? file : byte_view{out.linked_bytes.data(), out.linked_bytes.size()};
  std::unordered_map<uint64_t, std::string> import_at;
  // A lazy pointer is rebased to its binder and bound to its import: it is
  // the import's slot, as the first word read wins.
  for (const auto &[address, symbol] : loader.binds) {
    // A bound slot has target 0, as its address lies outside the image. Binds go in before the
    // rebases so that they come first at an address.
    out.pointers.slots.push_back({address, 0});
    if (is_no_return_name(symbol)) out.no_return_slots.push_back(address);
    // emplace leaves an existing entry alone, so a later bind of the same slot does not rename it.
    import_at.emplace(address, symbol);
  }
  const word_reader_of word_at(bytes, out.sections);
  for (const auto &[address, value] : loader.rebases) {
    // Chained fixups supply the value; opcode rebases leave 0, and the word is read from the
    // section. A slot that still gives 0 is dropped.
    const uint64_t target = value ? value : word_at(address);
    if (target) out.pointers.slots.push_back({address, target});
  }
  out.pointers.known = loader.present;
  // Called once both loops have added their slots.
  out.pointers.finish();

  // Testing the lower bound first keeps the subtraction from wrapping. link_object's extern
  // section counts as well, since it is already in out.sections.
  auto executable_at = [&](uint64_t address) {
    for (const image_section &s : out.sections)
      if (s.executable && address >= s.address && address - s.address < s.size) return true;
    return false;
  };
  const uint64_t nsyms = symbols.size / 16;
  for (uint64_t i = 0; i < nsyms; ++i) {
    const uint8_t type = symbols.u8(i * 16 + 4, "a symbol");
    if ((type & 0xE0) != 0 || (type & 0x0E) != 0x0E) continue;  // debug entries; not defined in a section
    const uint64_t address = symbols.u64(i * 16 + 8, "a symbol") + shift;
    // Drops data symbols: a seed here has to be code. Sizes stay 0, as the symbol entry has none.
    if (!executable_at(address)) continue;
    out.seeds.push_back({address, 0, name_at(symbols.u32(i * 16, "a symbol")),
                         (type & 1) ? rank_symbol : rank_local_symbol});
  }
  // The slot (own address) the stub at own address `stub`, whose bytes are
  // at file_at, jumps through: x86-64's `jmp *slot(%rip)`, arm64's
  // `adrp x16; ldr x16, [x16, #off]; br x16`.
  auto stub_slot = [&](uint64_t file_at, uint64_t stub, uint64_t size) -> std::optional<uint64_t> {
    // The instruction patterns are tested one by one, and a stub of another shape yields no slot,
    // leaving it unnamed unless the indirect table names it.
    const byte_view code = bytes.sub(file_at, size, "a stub");
    if (!arm) {
      if (size < 6 || code.u8(0, "a stub") != 0xFF || code.u8(1, "a stub") != 0x25) return std::nullopt;
      // The displacement is signed and counts from the end of the 6-byte jump: a stub at 0x1000
      // with 0xFFA reaches the slot at 0x2000.
      return stub + 6 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(code.u32(2, "a stub"))));
    }
    if (size < 12) return std::nullopt;
    const uint32_t adrp = code.u32(0, "a stub"), ldr = code.u32(4, "a stub");
    if ((adrp & 0x9F000000) != 0x90000000 || (ldr & 0xFFC00000) != 0xF9400000) return std::nullopt;
    // Joins adrp's two immediate parts into 21 bits, which the next line sign-extends by shifting
    // up and back 43.
    const uint64_t immediate = (adrp >> 29 & 3) | (adrp >> 5 & 0x7FFFF) << 2;
    const int64_t pages = static_cast<int64_t>(immediate << 43) >> 43;
    // For a stub at 0x100003F40, one page and a load field of 2, the slot is 0x100003000 + 0x1000
    // + 2 * 8 = 0x100004010.
    return (stub & ~uint64_t{0xFFF}) + static_cast<uint64_t>(pages * 4096) + (ldr >> 10 & 0xFFF) * 8;
  };
  // Each stub jumps through its import's slot: the indirect symbol table
  // names it, else the bind of the slot it jumps through.
  for (const macho_section &s : sections) {
    // A stub size of zero must be refused here, as the loop divides by it.
    if (!s.mapped || s.type != s_symbol_stubs || s.reserved2 == 0) continue;
    for (uint64_t k = 0; k < s.size / s.reserved2; ++k) {
      const uint64_t stub = s.address + k * s.reserved2;
      std::string import;
      const uint64_t slot = uint64_t{s.reserved1} + k;
      if (slot < indirect.size / 4) {
        const uint32_t index = indirect.u32(slot * 4, "the indirect symbol table");
        // Entries with either top bit set stand for local or absolute symbols and carry no usable
        // index, so they are exempt from the range check and give no name.
        if ((index & 0xC0000000u) == 0 && index >= nsyms)
          throw bad_file_error("corrupted Mach-O: an indirect symbol lies past the symbol table");
        if ((index & 0xC0000000u) == 0) import = name_at(symbols.u32(uint64_t{index} * 16, "a symbol"));
      }
      // s.file_offset counts from the slice, so the slice's offset is added just when bytes is the
      // whole file.
      const uint64_t file_at = (out.linked_bytes.empty() ? slice_offset : 0) + s.file_offset + k * s.reserved2;
      if (import.empty() && bytes.contains(file_at, s.reserved2))
        if (auto own = stub_slot(file_at, stub, s.reserved2))
          if (auto it = import_at.find(*own); it != import_at.end()) import = it->second;
      // A stub that neither route could name gets no seed from here.
      if (!import.empty()) out.seeds.push_back({stub, s.reserved2, import, rank_symbol});
    }
  }
  // LC_FUNCTION_STARTS: ULEB128 distances, the first from __TEXT.
  if (have_text) {
    byte_cursor cursor(starts);
    uint64_t address = text_base;
    while (!cursor.empty()) {
      const uint64_t delta = cursor.varint("the function starts");
      // A zero distance ends the list; what follows is padding.
      if (delta == 0) break;
      address += delta;
      // The distances accumulate: 0x1000 then 0x40 from 0x100000000 give 0x100001000 and
      // 0x100001040. Starts outside executable sections are dropped, but still count towards the
      // next address.
      if (executable_at(address + shift)) out.seeds.push_back({address + shift, 0, {}, rank_unwind});
    }
  }
  // A CFString constant: isa, flags, the text's pointer, its length.
  for (const image_section &s : out.sections) {
    if (s.name != "__cfstring" || s.file_size < 32) continue;
    const byte_view entries = bytes.sub(s.file_offset, s.file_size, "__cfstring");
    // Steps by whole 32-byte constants, so a partial one at the end is ignored.
    for (uint64_t at = 0; at + 32 <= entries.size; at += 32) {
      // Read from the linked copy where there is one, so a pointer that was a chained fixup is
      // already a plain address.
      const uint64_t text = entries.u64(at + 16, "a CFString");
      for (const image_section &t : out.sections)
        if (!t.executable && text >= t.address && text - t.address < t.size) {
          out.text_pointers.emplace_back(s.address + at, text);
          break;
        }
    }
  }
  // LC_MAIN gives a file offset, which turns into an address by adding the base of the segment
  // that maps the file's start.
  if (have_main && have_text) out.seeds.push_back({text_base + entry_offset, 0, {}, rank_entry});
  // Zero means that no thread command supplied an entry.
  if (entry_address) out.seeds.push_back({entry_address, 0, {}, rank_entry});
}

bool recognise_macho(byte_view file) {
  if (is_fat(file)) return true;
  // The 32-bit magic is accepted too, so that load_macho can name the unsupported architecture
  // instead of the file passing as unknown.
  return file.contains(0, 32) && (file.u32(0, "the Mach-O header") == magic_64 || file.u32(0, "the Mach-O header") == magic_32);
}

}  // namespace

std::vector<universal_slice> universal_slices(byte_view file) {
  std::vector<universal_slice> out;
  if (!is_fat(file)) return out;
  try {
    for (fat_slice &s : read_fat(file)) out.push_back({std::move(s.name), s.offset, s.size});
  } catch (const bad_file_error &) {
    out.clear();  // the analysis says why
  }
  return out;
}

const format_reader macho_format = {recognise_macho, load_macho};

}  // namespace tessarin::analysis
