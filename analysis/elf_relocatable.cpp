/*
 * Links an x86 or x86-64 object in memory: relocations are walked twice, first to check them and
 * collect which symbols need an import stub or a GOT slot, then to patch the bytes. Between the
 * walks the file is copied into out.linked_bytes, and the stubs and the GOT are appended behind
 * it, so the file's own offsets still hold in the copy. The object_file helpers decode both ELF
 * classes into one set of structs, rule_of says how a relocation type is computed, and value_of
 * turns a symbol into an address. The layout has to be complete before patching starts, since stub
 * and slot addresses go into the patched words. Parsing reads the untouched input, while patches
 * land in the copy.
 */
#include "analysis/elf_relocatable.h"

#include <cstring>
#include <map>
#include <string>

namespace tessarin::analysis {
namespace {

constexpr uint16_t em_386 = 3, em_x86_64 = 62;
constexpr uint32_t sht_symtab = 2, sht_rela = 4, sht_nobits = 8, sht_rel = 9;
// Section indices from shn_loreserve up are markers rather than positions in the section table, so
// they must not be used to index it.
constexpr uint16_t shn_undef = 0, shn_loreserve = 0xFF00, shn_abs = 0xFFF1, shn_common = 0xFFF2;
constexpr size_t max_name = 4096;

struct section_header {
  uint32_t name = 0, type = 0, link = 0, info = 0;
  uint64_t flags = 0, offset = 0, size = 0;
};
constexpr uint64_t shf_execinstr = 0x4;

struct symbol {
  uint32_t name = 0;
  uint16_t shndx = 0;
  uint64_t value = 0;
};

// REL and RELA entries in one form. has_addend separates an explicit addend of 0 from a REL entry,
// whose addend has to be fetched from the word being patched.
struct relocation {
  uint64_t offset = 0;
  uint32_t symbol = 0, type = 0;
  int64_t addend = 0;
  bool has_addend = false;
};

// What the formula in link_relocatable starts from: the symbol's own address, the address of the
// GOT slot that holds it, or the address of the GOT itself.
enum class need { value, got_slot, got_base };

// What one relocation type does: how many bytes it writes and whether it
// needs the symbol's GOT slot or the GOT's address.
struct rule {
  unsigned width = 0;  // 0: a type the analysis does not need applied
  bool pc_relative = false;
  need uses = need::value;
  bool relaxable = false;  // mov from the GOT slot becomes lea of the symbol, as ld does
};

// The same type number means different things on the two machines: 10 is an absolute 32-bit word
// on x86-64 and the PC-relative GOT address on 386. Each case of the first switch returns, so the
// second is reached for 386 alone. An unlisted type gives width 0, which both walks skip.
rule rule_of(uint16_t machine, uint32_t type) {
  if (machine == em_x86_64) switch (type) {
      case 1: return {8, false};                              // R_X86_64_64
      case 2: case 4: return {4, true};                       // PC32, PLT32
      case 9: return {4, true, need::got_slot};               // GOTPCREL
      case 10: case 11: return {4, false};                    // 32, 32S
      case 24: return {8, true};                              // PC64
      case 41: case 42: return {4, true, need::got_slot, true};  // GOTPCRELX, REX_GOTPCRELX
      default: return {};
    }
  switch (type) {
    case 1: return {4, false};                   // R_386_32
    case 2: case 4: return {4, true};            // PC32, PLT32
    case 3: case 43: return {4, false, need::got_slot};  // GOT32, GOT32X: the slot's offset from the GOT
    case 9: return {4, false, need::got_base};   // GOTOFF: the symbol's offset from the GOT
    case 10: return {4, true, need::got_base};   // GOTPC: the GOT, PC-relative
    default: return {};
  }
}

struct object_file {
  byte_view file;
  bool is64 = false;
  uint16_t machine = 0;
  std::vector<section_header> sections;

  section_header header(uint64_t shoff, uint16_t shentsize, size_t i) const {
    // The stride comes from the file's shentsize, but the bytes read are the standard 64 or 40, so
    // larger entries still decode. The caller refuses smaller ones.
    const byte_view h = file.sub(shoff + i * uint64_t{shentsize}, is64 ? 64 : 40, "the section header table");
    section_header s;
    s.name = h.u32(0, "a section header");
    s.type = h.u32(4, "a section header");
    if (is64) {
      s.flags = h.u64(8, "a section header");
      s.offset = h.u64(24, "a section header");
      s.size = h.u64(32, "a section header");
      s.link = h.u32(40, "a section header");
      s.info = h.u32(44, "a section header");
    } else {
      s.flags = h.u32(8, "a section header");
      s.offset = h.u32(16, "a section header");
      s.size = h.u32(20, "a section header");
      s.link = h.u32(24, "a section header");
      s.info = h.u32(28, "a section header");
    }
    return s;
  }

  // A NOBITS section takes no bytes in the file, so its offset and size must not be used to slice
  // it; it reads as empty.
  byte_view contents(const section_header &s, const char *what) const {
    if (s.type == sht_nobits) return {};
    return file.sub(s.offset, s.size, what);
  }

  // An offset at or past the table's end gives an empty string rather than an error, and a name is
  // cut at max_name bytes, so an unterminated table cannot yield a huge one.
  std::string text_at(const section_header &table, uint64_t offset) const {
    const byte_view strings = contents(table, "a string table");
    if (offset >= strings.size) return {};
    byte_view rest = strings.sub(offset, std::min<uint64_t>(strings.size - offset, max_name), "a string table");
    return std::string(rest.c_string());
  }

  std::string symbol_name(const section_header &symtab, const symbol &sym) const {
    return symtab.link < sections.size() ? text_at(sections[symtab.link], sym.name) : std::string();
  }

  size_t symbol_size() const { return is64 ? 24 : 16; }

  // The two classes order the fields differently: the section index precedes the value in the
  // 64-bit form (bytes 6 and 8) and follows it in the 32-bit form (bytes 14 and 4).
  symbol symbol_at(byte_view table, uint64_t i) const {
    const byte_view e = table.sub(i * symbol_size(), symbol_size(), "a symbol");
    symbol s;
    s.name = e.u32(0, "a symbol");
    if (is64) {
      s.shndx = e.u16(6, "a symbol");
      s.value = e.u64(8, "a symbol");
    } else {
      s.value = e.u32(4, "a symbol");
      s.shndx = e.u16(14, "a symbol");
    }
    return s;
  }

  // Entries take 16 or 24 bytes in the 64-bit class and 8 or 12 in the 32-bit one, without and
  // with an addend. The info word splits at bit 32 or at bit 8: a 32-bit info of 0x502 is symbol
  // 5, type 2.
  relocation relocation_at(byte_view table, bool with_addend, uint64_t i) const {
    const uint64_t size = (is64 ? 16 : 8) + (with_addend ? (is64 ? 8 : 4) : 0);
    const byte_view e = table.sub(i * size, size, "a relocation");
    relocation r;
    r.has_addend = with_addend;
    if (is64) {
      r.offset = e.u64(0, "a relocation");
      const uint64_t info = e.u64(8, "a relocation");
      r.symbol = static_cast<uint32_t>(info >> 32);
      r.type = static_cast<uint32_t>(info);
      if (with_addend) r.addend = static_cast<int64_t>(e.u64(16, "a relocation"));
    } else {
      r.offset = e.u32(0, "a relocation");
      const uint32_t info = e.u32(4, "a relocation");
      r.symbol = info >> 8;
      r.type = info & 0xFF;
      // The cast through int32_t extends the sign: 0xFFFFFFFC becomes -4, not 4294967292.
      if (with_addend) r.addend = static_cast<int32_t>(e.u32(8, "a relocation"));
    }
    return r;
  }

  // Division drops a partial entry at the end: 50 bytes of 24-byte entries count as 2. The sizes
  // here must match those in relocation_at.
  uint64_t relocation_count(const section_header &s) const {
    const uint64_t size = (is64 ? 16 : 8) + (s.type == sht_rela ? (is64 ? 8 : 4) : 0);
    return s.size / size;
  }
};

// Rounds up to a multiple of alignment, which must not be 0: with 16, 0x1001 gives 0x1010 and
// 0x1000 stays as it is.
uint64_t align_up(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

}  // namespace

void link_relocatable(byte_view file, uint64_t section_count, const std::vector<uint64_t> &section_base,
                      uint64_t free_address, image &out) {
  object_file obj;
  obj.file = file;
  obj.is64 = file.u8(4, "the ELF header") == 2;
  obj.machine = file.u16(18, "the ELF header");
  // Other machines return here, before anything in out is touched, so linked_bytes is not filled
  // for them.
  if (obj.machine != em_x86_64 && obj.machine != em_386) return;
  const uint64_t shoff = obj.is64 ? file.u64(0x28, "the ELF header") : file.u32(0x20, "the ELF header");
  const uint16_t shentsize = file.u16(obj.is64 ? 0x3A : 0x2E, "the ELF header");
  const uint16_t shstrndx = file.u16(obj.is64 ? 0x3E : 0x32, "the ELF header");
  if (shentsize < (obj.is64 ? 64 : 40)) throw bad_file_error("corrupted ELF header: section headers too small");
  obj.sections.reserve(section_count);
  for (size_t i = 0; i < section_count; ++i) obj.sections.push_back(obj.header(shoff, shentsize, i));
  // Gives error messages something to print even when the name table is missing or the name is
  // empty: "section 5" for index 5.
  auto name_of = [&](size_t i) {
    std::string n = shstrndx < obj.sections.size() ? obj.text_at(obj.sections[shstrndx], obj.sections[i].name) : "";
    return n.empty() ? "section " + std::to_string(i) : n;
  };
  auto is_mapped = [&](size_t i) { return i < section_base.size() && section_base[i] != 0; };

  // One relocation section worth applying, by section index: the entries, the section they patch
  // and the symbol table they name. Both walks go through the same list.
  struct table {
    size_t index;
    bool with_addend;
    size_t target;
    size_t symbols;
  };
  std::vector<table> tables;
  for (size_t i = 0; i < obj.sections.size(); ++i) {
    const section_header &s = obj.sections[i];
    if (s.type != sht_rel && s.type != sht_rela) continue;
    if (!is_mapped(s.info)) continue;  // debug info and other unmapped targets
    if (s.link >= obj.sections.size() || obj.sections[s.link].type != sht_symtab)
      throw bad_file_error("corrupted: relocations " + name_of(i) + " name no symbol table");
    tables.push_back({i, s.type == sht_rela, s.info, s.link});
  }

  // The imports and the GOT slots, before anything is written: they go after
  // the object's own sections.
  std::map<std::pair<size_t, uint32_t>, uint64_t> import_of, slot_of;  // (symbol table, index) -> address
  // The vectors keep the order of first use, which decides each stub's and slot's position; the
  // maps find the address by key. The key includes the symbol table, as an index means nothing
  // without it.
  std::vector<std::pair<size_t, uint32_t>> imports, slots;
  std::vector<std::pair<size_t, uint32_t>> got_symbols;
  bool got_needed = false, got_from_pc = false;
  for (const table &t : tables) {
    const section_header &rs = obj.sections[t.index];
    const byte_view entries = obj.contents(rs, "relocations");
    const byte_view symbols = obj.contents(obj.sections[t.symbols], "the symbol table");
    const uint64_t symbol_count = symbols.size / obj.symbol_size();
    // A NOBITS target has no bytes to patch, so with size 0 the range check below refuses any
    // relocation that would write to it.
    const uint64_t target_size = obj.sections[t.target].type == sht_nobits ? 0 : obj.sections[t.target].size;
    for (uint64_t k = 0, n = obj.relocation_count(rs); k < n; ++k) {
      const relocation r = obj.relocation_at(entries, t.with_addend, k);
      const rule how = rule_of(obj.machine, r.type);
      if (how.width == 0) continue;
      // Comparing the offset first keeps the subtraction from wrapping. For a 10-byte target and a
      // width of 4, offset 6 passes and 7 throws. The patching loop writes through a raw pointer
      // and does not repeat this check.
      if (r.offset > target_size || how.width > target_size - r.offset)
        throw bad_file_error("corrupted: a relocation of " + name_of(t.index) + " lies outside " + name_of(t.target));
      if (r.symbol >= symbol_count)
        throw bad_file_error("corrupted: a relocation of " + name_of(t.index) + " names symbol " +
                             std::to_string(r.symbol) + " of a table of " + std::to_string(symbol_count));
      if (how.uses != need::value) got_needed = true;
      // The machine has to be tested too, because type 10 on x86-64 is a plain absolute word.
      if (r.type == 10 && obj.machine == em_386) got_from_pc = true;
      const symbol sym = obj.symbol_at(symbols, r.symbol);
      const auto key = std::make_pair(t.symbols, r.symbol);
      // Symbol 0 is the null symbol and gets no stub. A common symbol has no section to take an
      // address from, so it is given a stub like an undefined one.
      if (r.symbol != 0 && (sym.shndx == shn_undef || sym.shndx == shn_common) && !import_of.count(key)) {
        // The GOT's own symbol names the GOT made below, not an import.
        if (obj.symbol_name(obj.sections[t.symbols], sym) == "_GLOBAL_OFFSET_TABLE_") {
          got_needed = true;
          got_symbols.push_back(key);
          continue;
        }
        // The 0 only reserves the key, so that later relocations against the symbol add no second
        // stub; the address is filled in once the layout is known.
        import_of[key] = 0;
        imports.push_back(key);
      }
      // Relocations against the same symbol share one slot.
      if (how.uses == need::got_slot && !slot_of.count(key)) {
        slot_of[key] = 0;
        slots.push_back(key);
      }
    }
  }

  // Imports, one byte each (a return), named after the symbol: calls to
  // them read as calls to the named function.
  std::vector<uint8_t> &bytes = out.linked_bytes;
  // The whole file is copied first, so a section's file offset is also its offset in linked_bytes.
  // The stubs and the GOT then get offsets past the file's end.
  bytes.assign(file.data, file.data + file.size);
  uint64_t next = align_up(free_address, 16);
  if (!imports.empty()) {
    image_section ext;
    ext.name = "extern";
    ext.address = next;
    ext.size = ext.file_size = imports.size();
    ext.file_offset = bytes.size();
    ext.executable = true;
    bytes.resize(bytes.size() + imports.size(), 0xC3);
    for (size_t k = 0; k < imports.size(); ++k) {
      const auto &[symtab, index] = imports[k];
      // Stubs are one byte apart, so the k-th import is at next + k both in the section and in the
      // seed that names it.
      import_of[imports[k]] = next + k;
      const byte_view symbols = obj.contents(obj.sections[symtab], "the symbol table");
      const symbol sym = obj.symbol_at(symbols, index);
      out.seeds.push_back({next + k, 1, obj.symbol_name(obj.sections[symtab], sym), rank_symbol});
    }
    out.sections.push_back(ext);
    next = align_up(next + imports.size(), 16);
  }

  // Looks for an import first, so an undefined symbol resolves to its stub; this must therefore
  // run after the stubs have addresses. In a relocatable file a defined symbol's value is an
  // offset into its section, hence the added base: a section at 0x1000 and a value of 0x20 give
  // 0x1020. Absolute symbols and the remaining reserved indices give the value unchanged, as does
  // a symbol in an unmapped section.
  auto value_of = [&](size_t symtab, uint32_t index) -> uint64_t {
    const auto key = std::make_pair(symtab, index);
    if (auto it = import_of.find(key); it != import_of.end()) return it->second;
    if (index == 0) return 0;
    const symbol sym = obj.symbol_at(obj.contents(obj.sections[symtab], "the symbol table"), index);
    if (sym.shndx == shn_abs) return sym.value;
    if (sym.shndx < shn_loreserve) {
      if (sym.shndx >= obj.sections.size())
        throw bad_file_error("corrupted: a symbol names section " + std::to_string(sym.shndx) + " of " +
                             std::to_string(obj.sections.size()));
      return (is_mapped(sym.shndx) ? section_base[sym.shndx] : 0) + sym.value;
    }
    return sym.value;
  };

  // The GOT a linker would make: three reserved words, then a slot per
  // symbol loaded through it.
  const unsigned word = obj.is64 ? 8 : 4;
  uint64_t got = 0;
  if (got_needed || !slots.empty()) {
    image_section g;
    g.name = ".got";
    g.address = got = next;
    g.size = g.file_size = (3 + slots.size()) * word;
    g.file_offset = bytes.size();
    bytes.resize(bytes.size() + g.size, 0);
    for (size_t k = 0; k < slots.size(); ++k) {
      // The first slot follows the three reserved words: got + 24 with 8-byte words, got + 12 with
      // 4-byte ones.
      const uint64_t slot = got + (3 + k) * word;
      slot_of[slots[k]] = slot;
      const uint64_t v = value_of(slots[k].first, slots[k].second);
      std::memcpy(bytes.data() + g.file_offset + (3 + k) * word, &v, word);
    }
    // From here value_of answers with the GOT's address for the GOT's own symbol, which the first
    // walk kept out of the imports.
    for (const auto &key : got_symbols) import_of[key] = got;
    out.sections.push_back(g);
    out.address_tables.emplace_back(g.address, g.address + g.size);
    if (obj.machine == em_386) out.got = got;
    // GOTPC sets a register to the GOT: the code is position-independent.
    if (got_from_pc) out.immediates_are_addresses = false;
  }

  // A word of data an absolute pointer-wide relocation fills is a pointer
  // (a table of callbacks, an ops structure, a string's address): the
  // image's pointer slots, as a loader's relocations would mark them.
  constexpr uint32_t pointer_type = 1;  // R_X86_64_64 and R_386_32 alike
  for (const table &t : tables) {
    const section_header &rs = obj.sections[t.index];
    const section_header &target = obj.sections[t.target];
    const bool data = !(target.flags & shf_execinstr);
    const byte_view entries = obj.contents(rs, "relocations");
    for (uint64_t k = 0, n = obj.relocation_count(rs); k < n; ++k) {
      const relocation r = obj.relocation_at(entries, t.with_addend, k);
      const rule how = rule_of(obj.machine, r.type);
      if (how.width == 0) continue;
      // This points into linked_bytes, so whatever grows that vector has to come before this loop;
      // a resize here would leave the pointer dangling.
      uint8_t *at = bytes.data() + target.offset + r.offset;
      int64_t addend = r.addend;
      // A REL entry keeps its addend in the word it patches, so it must be read before the write
      // below replaces it. Four-byte addends are sign-extended; eight-byte ones are read whole.
      if (!r.has_addend) {
        int32_t implicit;
        std::memcpy(&implicit, at, 4);
        addend = how.width == 8 ? [&] {
          int64_t wide;
          std::memcpy(&wide, at, 8);
          return wide;
        }() : implicit;
      }
      const uint64_t place = section_base[t.target] + r.offset;
      const auto key = std::make_pair(t.symbols, r.symbol);
      uint64_t v;
      // In a mov from memory the opcode sits two bytes before the displacement, past the ModRM
      // byte; the offset test keeps that read inside the section. Turning 0x8B into 0x8D makes the
      // instruction compute the symbol's address directly, so the displacement is taken to the
      // symbol and not to its slot. Other opcodes, such as a call through the slot, keep using the
      // GOT.
      if (how.relaxable && r.offset >= 2 && at[-2] == 0x8B) {
        at[-2] = 0x8D;
        v = value_of(t.symbols, r.symbol) + addend - place;
      } else if (how.uses == need::got_slot) {
        // PC-relative on x86-64; on 386 the result is the slot's distance from the GOT, 12 plus
        // the addend for the first slot.
        v = slot_of[key] + addend - (how.pc_relative ? place : got);
      } else if (how.uses == need::got_base) {
        v = how.pc_relative ? got + addend - place : value_of(t.symbols, r.symbol) + addend - got;
      } else {
        // With a symbol at 0x2000, an addend of -4 and a place of 0x1010, the PC-relative result
        // is 0xFEC. The processor adds it to the end of the four-byte field, 0x1014, and arrives
        // at 0x2000.
        v = value_of(t.symbols, r.symbol) + addend - (how.pc_relative ? place : 0);
      }
      std::memcpy(at, &v, how.width);
      // Code sections are left out, so an absolute address inside an instruction is not listed as
      // a pointer in data. A word bound to an import is listed with target 0, although the word
      // itself holds the stub's address.
      if (data && r.type == pointer_type && how.width == word)
        out.pointers.slots.push_back({place, import_of.count(key) ? 0 : v});
    }
  }
  // Every address the object's data holds is relocated: a word without a
  // relocation is no pointer of its own.
  out.pointers.known = true;
  out.pointers.finish();

  // A kernel module's own description: NUL-separated key=value texts.
  for (size_t i = 0; i < obj.sections.size(); ++i) {
    if (!is_mapped(i) || obj.sections[i].type == sht_nobits || name_of(i) != ".modinfo") continue;
    const byte_view info = obj.contents(obj.sections[i], ".modinfo");
    std::string lines;
    for (uint64_t at = 0; at < info.size;) {
      const std::string_view entry = info.sub(at, info.size - at, ".modinfo").c_string();
      // The extra 1 steps over the terminating NUL and keeps the loop moving on empty entries.
      // Runs of NULs used as padding give such entries, which are dropped for having no '='.
      at += entry.size() + 1;
      if (entry.find('=') == std::string_view::npos || entry.size() > max_name) continue;
      lines.append(entry).push_back('\n');
    }
    if (!lines.empty()) out.properties["module_info"] = lines;
  }
}

}  // namespace tessarin::analysis
