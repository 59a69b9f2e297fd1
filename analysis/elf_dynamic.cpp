#include "analysis/elf_dynamic.h"

#include <elf.h>

#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "analysis/plt.h"

namespace tessarin::analysis {
namespace {

constexpr size_t max_name = 4096;
struct tags {
  uint64_t strtab = 0, strsz = 0, symtab = 0, syment = 0, hash = 0, gnu_hash = 0;
  uint64_t rela = 0, relasz = 0, relaent = 0, rel = 0, relsz = 0, relent = 0;
  uint64_t relr = 0, relrsz = 0, relrent = 0;
  uint64_t jmprel = 0, pltrelsz = 0, pltrel = 0;
  uint64_t init_array = 0, init_arraysz = 0, fini_array = 0, fini_arraysz = 0;
  bool has_strtab = false, has_symtab = false;
};

uint64_t word(byte_view v, uint64_t at, bool is_64bit, const char *what) {
  return is_64bit ? v.u64(at, what) : v.u32(at, what);
}

// How many symbols DT_GNU_HASH indexes: one past the last chain's end.
std::optional<uint64_t> gnu_hash_count(const elf_address_space &memory, uint64_t address, bool is_64bit) {
  const std::optional<byte_view> header = memory.at(address, 16);
  if (!header) return std::nullopt;
  const uint64_t nbuckets = header->u32(0, "DT_GNU_HASH");
  const uint64_t symoffset = header->u32(4, "DT_GNU_HASH");
  const uint64_t bloom_words = header->u32(8, "DT_GNU_HASH");
  const uint64_t buckets_at = address + 16 + bloom_words * (is_64bit ? 8 : 4);
  const std::optional<byte_view> buckets = memory.at(buckets_at, nbuckets * 4);
  if (!buckets || nbuckets == 0) return std::nullopt;
  uint64_t last = 0;
  for (uint64_t b = 0; b < nbuckets; ++b) last = std::max<uint64_t>(last, buckets->u32(b * 4, "DT_GNU_HASH"));
  // No hashed symbol: the table may still hold imports below symoffset.
  if (last < symoffset) return std::nullopt;
  // The chain holding the last symbol ends at the first value with its low bit set.
  const byte_view chains = memory.up_to(buckets_at + nbuckets * 4, UINT64_MAX);
  for (uint64_t i = last - symoffset; i * 4 + 4 <= chains.size; ++i)
    if (chains.u32(i * 4, "DT_GNU_HASH") & 1) return symoffset + i + 1;
  return std::nullopt;
}

// Where the symbol table ends: the hash tables count it; without them, the
// string table that usually follows it bounds it. The relocations' symbols
// are in it whatever the tables say.
uint64_t symbol_count(const elf_address_space &memory, const tags &t, bool is_64bit, uint64_t entry,
                      uint64_t least) {
  if (t.gnu_hash)
    if (const std::optional<uint64_t> n = gnu_hash_count(memory, t.gnu_hash, is_64bit)) return std::max(*n, least);
  if (t.hash)
    if (const std::optional<byte_view> h = memory.at(t.hash, 8)) return std::max<uint64_t>(h->u32(4, "DT_HASH"), least);
  if (t.has_strtab && t.strtab > t.symtab) return std::max((t.strtab - t.symtab) / entry, least);
  return least;
}

// count symbols of entry bytes each from table, named from strings.
void parse_symbols(byte_view table, uint64_t count, uint64_t entry, byte_view strings, bool is_64bit,
                   std::vector<elf_symbol> &out) {
  out.resize(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    const byte_view s = table.sub(i * entry, entry, "a dynamic symbol");
    elf_symbol &sym = out[static_cast<size_t>(i)];
    uint32_t name;
    uint8_t info;
    if (is_64bit) {
      name = s.u32(0, "a dynamic symbol");
      info = s.u8(4, "a dynamic symbol");
      sym.section = s.u16(6, "a dynamic symbol");
      sym.value = s.u64(8, "a dynamic symbol");
      sym.size = s.u64(16, "a dynamic symbol");
    } else {
      name = s.u32(0, "a dynamic symbol");
      sym.value = s.u32(4, "a dynamic symbol");
      sym.size = s.u32(8, "a dynamic symbol");
      info = s.u8(12, "a dynamic symbol");
      sym.section = s.u16(14, "a dynamic symbol");
    }
    sym.type = info & 0xF;
    sym.bind = info >> 4;
    if (name != 0 && name < strings.size)
      sym.name = std::string(strings.sub(name, std::min<uint64_t>(strings.size - name, max_name), "DT_STRTAB").c_string());
  }
}

void read_symbols(const elf_address_space &memory, const tags &t, bool is_64bit, elf_dynamic &out) {
  uint64_t least = 0;
  for (const auto *list : {&out.relocations, &out.plt_relocations})
    for (const elf_relocation &r : *list) least = std::max<uint64_t>(least, uint64_t{r.symbol} + 1);
  if (!t.has_symtab) return;
  const uint64_t entry = t.syment ? t.syment : is_64bit ? 24 : 16;
  if (entry < (is_64bit ? 24u : 16u)) return;
  // Never more than the bytes at DT_SYMTAB hold.
  const byte_view table = memory.up_to(t.symtab, UINT64_MAX);
  const uint64_t count = std::min(symbol_count(memory, t, is_64bit, entry, least), table.size / entry);
  const byte_view strings = t.has_strtab ? memory.up_to(t.strtab, t.strsz ? t.strsz : UINT64_MAX) : byte_view{};
  parse_symbols(table, count, entry, strings, is_64bit, out.symbols);
}

// A table of entry-byte relocations; a REL's addend is the word it patches.
void parse_relocations(const elf_address_space &memory, byte_view table, uint64_t entry, bool with_addend,
                       bool is_64bit, uint16_t machine, std::vector<elf_relocation> &out) {
  const uint64_t count = table.size / entry;
  out.reserve(out.size() + count);
  const uint64_t w = is_64bit ? 8 : 4;
  for (uint64_t i = 0; i < count; ++i) {
    const byte_view r = table.sub(i * entry, entry, "a dynamic relocation");
    elf_relocation rel;
    rel.offset = word(r, 0, is_64bit, "a dynamic relocation");
    const uint64_t info = word(r, w, is_64bit, "a dynamic relocation");
    rel.type = static_cast<uint32_t>(is_64bit ? info & 0xFFFFFFFF : info & 0xFF);
    rel.symbol = static_cast<uint32_t>(is_64bit ? info >> 32 : info >> 8);
    rel.kind = relocation_kind_of(machine, rel.type);
    if (with_addend) {
      rel.addend = is_64bit ? static_cast<int64_t>(r.u64(2 * w, "a dynamic relocation"))
                            : static_cast<int32_t>(r.u32(2 * w, "a dynamic relocation"));
    } else if (const std::optional<byte_view> in_place = memory.at(rel.offset, w)) {
      rel.addend = is_64bit ? static_cast<int64_t>(in_place->u64(0, "a relocated word"))
                            : static_cast<int32_t>(in_place->u32(0, "a relocated word"));
    }
    out.push_back(rel);
  }
}

uint64_t relocation_size(bool with_addend, bool is_64bit) {
  return (is_64bit ? 16 : 8) + (with_addend ? (is_64bit ? 8 : 4) : 0);
}

void read_relocations(const elf_address_space &memory, uint64_t address, uint64_t size, uint64_t entry, bool with_addend,
                      bool is_64bit, uint16_t machine, std::vector<elf_relocation> &out) {
  const uint64_t least = relocation_size(with_addend, is_64bit);
  if (entry == 0) entry = least;
  if (address == 0 || size == 0 || entry < least) return;
  parse_relocations(memory, memory.up_to(address, size), entry, with_addend, is_64bit, machine, out);
}

// DT_RELR: an address, then bitmaps of the words after it that are relative
// relocations too.
void read_relr(const elf_address_space &memory, const tags &t, bool is_64bit, std::vector<elf_relocation> &out) {
  const uint64_t w = is_64bit ? 8 : 4;
  if (t.relr == 0 || t.relrsz == 0 || (t.relrent != 0 && t.relrent != w)) return;
  const byte_view table = memory.up_to(t.relr, t.relrsz);
  uint64_t next = 0;
  auto add = [&](uint64_t offset) {
    elf_relocation rel{offset, 0, 0, 0, relocation_kind::relative};
    if (const std::optional<byte_view> in_place = memory.at(offset, w))
      rel.addend = is_64bit ? static_cast<int64_t>(in_place->u64(0, "a relocated word"))
                            : static_cast<int32_t>(in_place->u32(0, "a relocated word"));
    out.push_back(rel);
  };
  for (uint64_t at = 0; at + w <= table.size; at += w) {
    const uint64_t entry = word(table, at, is_64bit, "DT_RELR");
    if ((entry & 1) == 0) {
      add(entry);
      next = entry + w;
    } else {
      for (uint64_t bit = 1; bit < w * 8; ++bit)
        if ((entry >> bit) & 1) add(next + (bit - 1) * w);
      next += (w * 8 - 1) * w;
    }
  }
}

std::vector<uint64_t> read_array(const elf_address_space &memory, uint64_t address, uint64_t size, bool is_64bit) {
  std::vector<uint64_t> out;
  if (address == 0 || size == 0) return out;
  const uint64_t w = is_64bit ? 8 : 4;
  const byte_view v = memory.up_to(address, size);
  for (uint64_t at = 0; at + w <= v.size; at += w) out.push_back(word(v, at, is_64bit, "an init or fini array"));
  return out;
}

}  // namespace

elf_program read_program_headers(byte_view file) {
  elf_program out;
  const uint8_t elf_class = file.u8(EI_CLASS, "the ELF header");
  if (elf_class != ELFCLASS32 && elf_class != ELFCLASS64) throw bad_file_error("corrupted ELF header: unknown class");
  const bool is64 = out.is_64bit = elf_class == ELFCLASS64;
  out.type = file.u16(16, "the ELF header");
  out.machine = file.u16(18, "the ELF header");
  out.entry = is64 ? file.u64(24, "the ELF header") : file.u32(24, "the ELF header");
  const uint64_t phoff = is64 ? file.u64(32, "the ELF header") : file.u32(28, "the ELF header");
  const uint16_t phentsize = file.u16(is64 ? 54 : 42, "the ELF header");
  uint64_t phnum = file.u16(is64 ? 56 : 44, "the ELF header");
  if (phoff == 0 || phnum == 0) return out;
  if (phnum == PN_XNUM) {
    // The real count is in the first section header's sh_info.
    const uint64_t shoff = is64 ? file.u64(40, "the ELF header") : file.u32(32, "the ELF header");
    phnum = file.u32(shoff + (is64 ? 44 : 28), "the first section header");
  }
  const uint64_t least = is64 ? 56 : 32;
  if (phentsize < least) throw bad_file_error("corrupted ELF header: program header entries too small");
  if (!file.contains(phoff, phnum * phentsize)) outside_the_file("the program header table");
  for (uint64_t i = 0; i < phnum; ++i) {
    const byte_view ph = file.sub(phoff + i * phentsize, least, "a program header");
    const uint32_t type = ph.u32(0, "a program header");
    elf_segment s;
    if (is64) {
      s.flags = ph.u32(4, "a program header");
      s.file_offset = ph.u64(8, "a program header");
      s.address = ph.u64(16, "a program header");
      s.file_size = ph.u64(32, "a program header");
      s.memory_size = ph.u64(40, "a program header");
    } else {
      s.file_offset = ph.u32(4, "a program header");
      s.address = ph.u32(8, "a program header");
      s.file_size = ph.u32(16, "a program header");
      s.memory_size = ph.u32(20, "a program header");
      s.flags = ph.u32(24, "a program header");
    }
    switch (type) {
      case PT_LOAD:
        if (s.memory_size == 0) break;
        if (s.file_size != 0 && !file.contains(s.file_offset, std::min(s.file_size, s.memory_size)))
          outside_the_file("a loaded segment");
        out.loads.push_back(s);
        break;
      case PT_DYNAMIC:
        out.dynamic = s.address;
        out.dynamic_size = s.memory_size;
        break;
      case PT_GNU_EH_FRAME:
        out.eh_frame_hdr = s.address;
        out.eh_frame_hdr_size = s.memory_size;
        break;
      default: break;
    }
  }
  return out;
}

elf_address_space::elf_address_space(byte_view file, std::vector<elf_segment> segments)
    : file_(file), segments_(std::move(segments)) {
  std::stable_sort(segments_.begin(), segments_.end(),
                   [](const elf_segment &a, const elf_segment &b) { return a.address < b.address; });
}

const elf_segment *elf_address_space::segment_at(uint64_t address) const {
  // The last segment starting at or below address; overlapping ones are
  // rare and small in number, so the ones before it are looked at too.
  auto it = std::upper_bound(segments_.begin(), segments_.end(), address,
                             [](uint64_t a, const elf_segment &s) { return a < s.address; });
  for (int back = 0; it != segments_.begin() && back < 4; ++back) {
    --it;
    if (address - it->address < it->memory_size) return &*it;
  }
  return nullptr;
}

byte_view elf_address_space::up_to(uint64_t address, uint64_t limit) const {
  const elf_segment *s = segment_at(address);
  if (!s) return {};
  const uint64_t into = address - s->address;
  const uint64_t stored = std::min(s->file_size, s->memory_size);
  if (into >= stored || !file_.contains(s->file_offset, stored)) return {};
  return file_.sub(s->file_offset + into, std::min(stored - into, limit), "a loaded segment");
}

std::optional<byte_view> elf_address_space::at(uint64_t address, uint64_t length) const {
  const byte_view v = up_to(address, length);
  if (v.size < length || (length == 0 && !segment_at(address))) return std::nullopt;
  return v;
}

elf_dynamic read_elf_dynamic(const elf_address_space &memory, uint64_t address, uint64_t size, bool is_64bit,
                             uint16_t machine) {
  elf_dynamic out;
  const uint64_t entry = is_64bit ? 16 : 8;
  const byte_view dynamic = memory.up_to(address, size);
  if (dynamic.size < entry) return out;
  out.present = true;
  tags t;
  for (uint64_t at = 0; at + entry <= dynamic.size; at += entry) {
    const uint64_t tag = word(dynamic, at, is_64bit, "the dynamic section");
    const uint64_t value = word(dynamic, at + entry / 2, is_64bit, "the dynamic section");
    if (tag == DT_NULL) break;
    switch (tag) {
      case DT_STRTAB: t.strtab = value; t.has_strtab = true; break;
      case DT_STRSZ: t.strsz = value; break;
      case DT_SYMTAB: t.symtab = value; t.has_symtab = true; break;
      case DT_SYMENT: t.syment = value; break;
      case DT_HASH: t.hash = value; break;
      case DT_GNU_HASH: t.gnu_hash = value; break;
      case DT_RELA: t.rela = value; break;
      case DT_RELASZ: t.relasz = value; break;
      case DT_RELAENT: t.relaent = value; break;
      case DT_REL: t.rel = value; break;
      case DT_RELSZ: t.relsz = value; break;
      case DT_RELENT: t.relent = value; break;
      case DT_RELR: t.relr = value; break;
      case DT_RELRSZ: t.relrsz = value; break;
      case DT_RELRENT: t.relrent = value; break;
      case DT_JMPREL: t.jmprel = value; break;
      case DT_PLTRELSZ: t.pltrelsz = value; break;
      case DT_PLTREL: t.pltrel = value; break;
      case DT_PLTGOT: out.pltgot = value; break;
      case DT_INIT: out.init = value; break;
      case DT_FINI: out.fini = value; break;
      case DT_INIT_ARRAY: t.init_array = value; break;
      case DT_INIT_ARRAYSZ: t.init_arraysz = value; break;
      case DT_FINI_ARRAY: t.fini_array = value; break;
      case DT_FINI_ARRAYSZ: t.fini_arraysz = value; break;
      default: break;
    }
  }
  read_relocations(memory, t.rela, t.relasz, t.relaent, true, is_64bit, machine, out.relocations);
  read_relocations(memory, t.rel, t.relsz, t.relent, false, is_64bit, machine, out.relocations);
  read_relr(memory, t, is_64bit, out.relocations);
  // x86-64 and ARM64 use RELA and i386 REL unless DT_PLTREL says otherwise.
  const bool plt_rela = t.pltrel ? t.pltrel == DT_RELA : is_64bit;
  read_relocations(memory, t.jmprel, t.pltrelsz, 0, plt_rela, is_64bit, machine, out.plt_relocations);
  read_symbols(memory, t, is_64bit, out);
  out.init_array = read_array(memory, t.init_array, t.init_arraysz, is_64bit);
  out.fini_array = read_array(memory, t.fini_array, t.fini_arraysz, is_64bit);
  // A position-independent file's arrays hold what their relative
  // relocations put there.
  for (const elf_relocation &r : out.relocations) {
    if (r.kind != relocation_kind::relative) continue;
    const uint64_t w = is_64bit ? 8 : 4;
    if (r.offset - t.init_array < out.init_array.size() * w && (r.offset - t.init_array) % w == 0)
      out.init_array[(r.offset - t.init_array) / w] = static_cast<uint64_t>(r.addend);
    if (r.offset - t.fini_array < out.fini_array.size() * w && (r.offset - t.fini_array) % w == 0)
      out.fini_array[(r.offset - t.fini_array) / w] = static_cast<uint64_t>(r.addend);
  }
  return out;
}

relocation_kind relocation_kind_of(uint16_t machine, uint32_t type) {
  using k = relocation_kind;
  switch (machine) {
    case EM_X86_64:
      switch (type) {
        case R_X86_64_64: return k::absolute;
        case R_X86_64_RELATIVE: return k::relative;
        case R_X86_64_IRELATIVE: return k::irelative;
        case R_X86_64_GLOB_DAT: return k::glob_dat;
        case R_X86_64_JUMP_SLOT: return k::jump_slot;
        default: return k::other;
      }
    case EM_386:
      switch (type) {
        case R_386_32: return k::absolute;
        case R_386_RELATIVE: return k::relative;
        case R_386_IRELATIVE: return k::irelative;
        case R_386_GLOB_DAT: return k::glob_dat;
        case R_386_JMP_SLOT: return k::jump_slot;
        default: return k::other;
      }
    case EM_AARCH64:
      switch (type) {
        case R_AARCH64_ABS64: return k::absolute;
        case R_AARCH64_RELATIVE: return k::relative;
        case R_AARCH64_IRELATIVE: return k::irelative;
        case R_AARCH64_GLOB_DAT: return k::glob_dat;
        case R_AARCH64_JUMP_SLOT: return k::jump_slot;
        default: return k::other;
      }
    case EM_ARM:
      switch (type) {
        case R_ARM_ABS32: return k::absolute;
        case R_ARM_RELATIVE: return k::relative;
        case R_ARM_IRELATIVE: return k::irelative;
        case R_ARM_GLOB_DAT: return k::glob_dat;
        case R_ARM_JUMP_SLOT: return k::jump_slot;
        default: return k::other;
      }
    default: return k::other;
  }
}

void read_relocation_sections(const elf_address_space &memory, const std::vector<elf_relocation_section> &sections,
                              byte_view symbols, byte_view names, bool is_64bit, uint16_t machine, elf_dynamic &out) {
  for (const elf_relocation_section &s : sections)
    parse_relocations(memory, s.entries, relocation_size(s.rela, is_64bit), s.rela, is_64bit, machine,
                      s.plt ? out.plt_relocations : out.relocations);
  const uint64_t entry = is_64bit ? 24 : 16;
  parse_symbols(symbols, symbols.size / entry, entry, names, is_64bit, out.symbols);
}

namespace {

// The address a relocation's symbol gives, when the file defines it.
std::optional<uint64_t> own_symbol(const elf_dynamic &dynamic, const elf_relocation &r) {
  if (r.symbol == 0 || r.symbol >= dynamic.symbols.size() || dynamic.symbols[r.symbol].section == SHN_UNDEF)
    return std::nullopt;
  return dynamic.symbols[r.symbol].value + static_cast<uint64_t>(r.addend);
}

}  // namespace

void add_pointer_slots(const elf_dynamic &dynamic, bool is_64bit, pointer_slots &out) {
  for (const auto *list : {&dynamic.relocations, &dynamic.plt_relocations})
    for (const elf_relocation &r : *list) {
      uint64_t target = 0;
      if (r.kind == relocation_kind::relative || r.kind == relocation_kind::irelative)
        target = static_cast<uint64_t>(r.addend);
      else if (r.kind != relocation_kind::absolute)
        continue;
      else
        target = own_symbol(dynamic, r).value_or(0);
      if (!is_64bit) target &= 0xFFFFFFFF;
      out.slots.push_back({r.offset, target});
    }
  out.finish();
}

std::vector<pointer_slot> bound_to_own_symbols(const elf_dynamic &dynamic, bool is_64bit) {
  std::vector<pointer_slot> out;
  for (const elf_relocation &r : dynamic.relocations)
    if (r.kind == relocation_kind::glob_dat)
      if (const std::optional<uint64_t> value = own_symbol(dynamic, r))
        out.push_back({r.offset, is_64bit ? *value : *value & 0xFFFFFFFF});
  std::sort(out.begin(), out.end());
  return out;
}

std::pair<uint64_t, uint64_t> got_span(const elf_dynamic &dynamic, const pointer_slots &pointers, bool is_64bit) {
  uint64_t low = UINT64_MAX, high = 0, count = 0;
  const uint64_t w = is_64bit ? 8 : 4;
  for (const elf_relocation &r : dynamic.relocations)
    if (r.kind == relocation_kind::glob_dat) {
      low = std::min(low, r.offset);
      high = std::max(high, r.offset + w);
      ++count;
    }
  // A GOT holds its other entries among them, never a span much wider
  // than they fill.
  if (low >= high || (high - low) / w > 4 * count + 4096) return {0, 0};
  // Its relative entries (a local symbol's) may lie on either side.
  auto marked = [&](uint64_t at) {
    return std::binary_search(pointers.slots.begin(), pointers.slots.end(), pointer_slot{at, 0});
  };
  while (low >= w && marked(low - w)) low -= w;
  while (marked(high)) high += w;
  return {low, high};
}

std::vector<import_slot> import_slots(const elf_dynamic &dynamic, bool is_64bit) {
  std::vector<import_slot> out;
  for (const auto *list : {&dynamic.relocations, &dynamic.plt_relocations})
    for (const elf_relocation &r : *list) {
      const bool data = r.kind == relocation_kind::glob_dat;
      const uint64_t resolver = is_64bit ? static_cast<uint64_t>(r.addend) : static_cast<uint32_t>(r.addend);
      if (r.kind == relocation_kind::irelative && resolver != 0 && (!is_64bit || r.addend > 0)) {
        char name[32];
        std::snprintf(name, sizeof name, "*ABS*+0x%llx", static_cast<unsigned long long>(resolver));
        out.push_back({r.offset, name, data});
      } else if ((data || r.kind == relocation_kind::jump_slot) && r.symbol != 0 &&
                 r.symbol < dynamic.symbols.size() && !dynamic.symbols[r.symbol].name.empty()) {
        out.push_back({r.offset, dynamic.symbols[r.symbol].name, data});
      }
    }
  std::stable_sort(out.begin(), out.end(), [](const import_slot &a, const import_slot &b) { return a.slot < b.slot; });
  return out;
}

std::vector<plt_range> plt_search_ranges(const elf_address_space &memory, const elf_dynamic &dynamic, bool is_64bit) {
  size_t named = 0;
  std::vector<uint64_t> lazy_slots;  // what they first hold points into .plt
  for (const elf_relocation &r : dynamic.plt_relocations)
    if (r.kind == relocation_kind::jump_slot || r.kind == relocation_kind::irelative) {
      ++named;
      if (r.kind == relocation_kind::jump_slot) lazy_slots.push_back(r.offset);
    }
  for (const elf_relocation &r : dynamic.relocations) named += r.kind == relocation_kind::glob_dat;
  std::vector<plt_range> out;
  if (named == 0) return out;
  const uint64_t reach = 16 * (named + 4);
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  const uint64_t w = is_64bit ? 8 : 4;
  uint64_t low = UINT64_MAX, high = 0;
  for (const uint64_t slot : lazy_slots)
    if (const std::optional<byte_view> v = memory.at(slot, w)) {
      const uint64_t target = is_64bit ? v->u64(0, "a PLT slot") : v->u32(0, "a PLT slot");
      const elf_segment *seg = memory.segment_at(target);
      if (!seg || !(seg->flags & PF_X)) continue;
      low = std::min(low, target);
      high = std::max(high, target);
    }
  if (low <= high)
    ranges.emplace_back(std::max(memory.segment_at(low)->address, low - std::min<uint64_t>(low, 64)), high + reach);
  for (const elf_segment &seg : memory.segments()) {
    if (!(seg.flags & PF_X) || low <= high) continue;
    const uint64_t window = 0x1000 + reach;
    ranges.emplace_back(seg.address, seg.address + window);
    ranges.emplace_back(seg.address + seg.memory_size - std::min(seg.memory_size, window), seg.address + seg.memory_size);
  }
  std::sort(ranges.begin(), ranges.end());
  uint64_t done = 0;  // ranges may overlap: each address is looked at once
  for (auto [begin, end] : ranges) {
    begin = std::max(begin, done) & ~uint64_t{7};
    const elf_segment *s = memory.segment_at(begin);
    if (!s || !(s->flags & PF_X) || end <= begin) continue;
    end = std::min(end, s->address + s->file_size);
    if (end <= begin) continue;
    done = std::max(done, (end + 7) & ~uint64_t{7});
    out.push_back({begin, memory.up_to(begin, end - begin), 0, false});
  }
  return out;
}

}  // namespace tessarin::analysis
