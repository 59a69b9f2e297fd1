// A COFF object file (what MSVC and clang-cl leave, a .lib's members):
// sections laid out one after another as a linker would, relocations
// applied, calls to undefined symbols sent to stubs named after them.
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "analysis/image.h"

namespace tessarin::analysis {
namespace {

constexpr uint16_t machine_i386 = 0x14C, machine_amd64 = 0x8664;
constexpr uint32_t scn_cnt_code = 0x20, scn_uninitialized = 0x80, scn_lnk_info = 0x200, scn_lnk_remove = 0x800,
                   scn_discardable = 0x02000000, scn_execute = 0x20000000;
constexpr uint64_t max_sections = 65279, max_symbols = uint64_t{1} << 24;
constexpr size_t max_name = 4096;

struct coff_section {
  std::string name;
  uint32_t size = 0, raw = 0, relocations = 0, characteristics = 0;
  uint16_t relocation_count = 0;
  uint64_t address = 0;  // 0: not laid out
};

struct coff_symbol {
  std::string name;
  uint32_t value = 0;
  int16_t section = 0;
  uint16_t type = 0;
  uint8_t storage = 0;
};

uint64_t align_up(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

bool recognise_coff(byte_view file) {
  if (!file.contains(0, 20)) return false;
  const uint16_t machine = file.u16(0, "COFF header");
  if (machine != machine_i386 && machine != machine_amd64) return false;
  const uint16_t sections = file.u16(2, "COFF header");
  const uint32_t symbols_at = file.u32(8, "COFF header");
  const uint32_t symbols = file.u32(12, "COFF header");
  return sections > 0 && file.u16(16, "COFF header") == 0 && file.contains(20, uint64_t{sections} * 40) &&
         (symbols == 0 || file.contains(symbols_at, uint64_t{symbols} * 18));
}

void load_coff(byte_view file, image &out) {
  const uint16_t machine = file.u16(0, "COFF header");
  const bool is64 = machine == machine_amd64;
  const uint16_t nsections = file.u16(2, "COFF header");
  const uint32_t symbols_at = file.u32(8, "COFF header");
  const uint32_t nsymbols = file.u32(12, "COFF header");
  if (nsections > max_sections || nsymbols > max_symbols) throw bad_file_error("corrupted COFF object: too many sections or symbols");
  const byte_view symbols = file.sub(symbols_at, uint64_t{nsymbols} * 18, "the COFF symbol table");
  byte_view strings;
  if (nsymbols > 0 && file.contains(symbols_at + uint64_t{nsymbols} * 18, 4)) {
    const uint64_t at = symbols_at + uint64_t{nsymbols} * 18;
    const uint32_t size = file.u32(at, "the COFF string table");
    strings = file.sub(at, std::max<uint32_t>(size, 4), "the COFF string table");
  }
  auto long_name = [&](uint64_t offset) {
    if (offset >= strings.size) return std::string();
    const byte_view rest = strings.sub(offset, std::min<uint64_t>(strings.size - offset, max_name), "a name");
    return std::string(rest.c_string());
  };
  auto short_name = [](byte_view eight) { return std::string(eight.c_string()); };

  out.format = is64 ? "COFF64" : "COFF32";
  out.machine = is64 ? arch::x86_64 : arch::x86;
  std::vector<coff_section> sections(nsections);
  uint64_t next = 0x1000;
  for (size_t i = 0; i < nsections; ++i) {
    const byte_view h = file.sub(20 + i * 40, 40, "a COFF section header");
    coff_section &s = sections[i];
    s.name = short_name(h.sub(0, 8, "a section name"));
    if (s.name.size() > 1 && s.name[0] == '/') s.name = long_name(std::strtoull(s.name.c_str() + 1, nullptr, 10));
    s.size = h.u32(16, "a COFF section header");
    s.raw = h.u32(20, "a COFF section header");
    s.relocations = h.u32(24, "a COFF section header");
    s.relocation_count = h.u16(32, "a COFF section header");
    s.characteristics = h.u32(36, "a COFF section header");
    if (s.characteristics & (scn_lnk_info | scn_lnk_remove | scn_discardable) || s.size == 0) continue;
    const bool bss = s.characteristics & scn_uninitialized;
    if (!bss && !file.contains(s.raw, s.size))
      throw bad_file_error("truncated or corrupted: section " + s.name + " extends past the end of the file");
    const unsigned align_code = (s.characteristics >> 20) & 0xF;
    next = align_up(next, align_code ? uint64_t{1} << (align_code - 1) : 16);
    s.address = next;
    next += s.size;
    if (next > 0xFFFFFFFFull) throw bad_file_error("sections of the object file exceed 4 GiB");
    image_section is;
    is.name = s.name;
    is.address = s.address;
    is.size = s.size;
    is.executable = (s.characteristics & (scn_execute | scn_cnt_code)) != 0;
    if (!bss) {
      is.file_offset = s.raw;
      is.file_size = s.size;
    }
    out.sections.push_back(is);
  }
  if (out.sections.empty()) throw bad_file_error("no mapped sections");
  out.image_base = 0x1000;

  std::vector<coff_symbol> symbol_table(nsymbols);
  for (uint64_t i = 0; i < nsymbols; ++i) {
    const byte_view e = symbols.sub(i * 18, 18, "a COFF symbol");
    coff_symbol &s = symbol_table[i];
    s.name = e.u32(0, "a COFF symbol") == 0 ? long_name(e.u32(4, "a COFF symbol")) : short_name(e.sub(0, 8, "a name"));
    s.value = e.u32(8, "a COFF symbol");
    s.section = static_cast<int16_t>(e.u16(12, "a COFF symbol"));
    s.type = e.u16(14, "a COFF symbol");
    s.storage = e.u8(16, "a COFF symbol");
    const uint8_t aux = e.u8(17, "a COFF symbol");
    i += aux;  // auxiliary records are no symbols
    if (s.section > 0 && static_cast<size_t>(s.section) <= nsections) {
      const coff_section &home = sections[static_cast<size_t>(s.section - 1)];
      const bool function = (s.type & 0xF0) == 0x20 || (s.storage == 2 && (home.characteristics & scn_execute));
      if (function && home.address && (home.characteristics & (scn_execute | scn_cnt_code)) && aux == 0 &&
          (s.storage == 2 || s.storage == 3))
        out.seeds.push_back({home.address + s.value, 0, s.name, s.storage == 2 ? rank_symbol : rank_local_symbol});
    }
  }

  // Undefined symbols the relocations name, each a stub of one return.
  std::map<uint32_t, uint64_t> import_of;
  std::vector<uint32_t> imports;
  for (const coff_section &s : sections) {
    if (!s.address) continue;
    const byte_view relocations = file.sub(s.relocations, uint64_t{s.relocation_count} * 10, "a section's relocations");
    for (uint32_t k = 0; k < s.relocation_count; ++k) {
      const uint32_t index = relocations.u32(k * 10 + 4, "a relocation");
      if (index >= nsymbols)
        throw bad_file_error("corrupted: a relocation of " + s.name + " names symbol " + std::to_string(index) +
                             " of a table of " + std::to_string(nsymbols));
      if (symbol_table[index].section == 0 && !import_of.count(index)) {
        import_of[index] = 0;
        imports.push_back(index);
      }
    }
  }
  out.linked_bytes.assign(file.data, file.data + file.size);
  next = align_up(next, 16);
  if (!imports.empty()) {
    image_section ext;
    ext.name = "extern";
    ext.address = next;
    ext.size = ext.file_size = imports.size();
    ext.file_offset = out.linked_bytes.size();
    ext.executable = true;
    out.linked_bytes.resize(out.linked_bytes.size() + imports.size(), 0xC3);
    for (size_t k = 0; k < imports.size(); ++k) {
      import_of[imports[k]] = next + k;
      out.seeds.push_back({next + k, 1, symbol_table[imports[k]].name, rank_symbol});
    }
    out.sections.push_back(ext);
  }
  auto value_of = [&](uint32_t index) -> uint64_t {
    if (auto it = import_of.find(index); it != import_of.end()) return it->second;
    const coff_symbol &s = symbol_table[index];
    if (s.section > 0 && static_cast<size_t>(s.section) <= nsections)
      return sections[static_cast<size_t>(s.section - 1)].address + s.value;
    return s.value;
  };

  for (const coff_section &s : sections) {
    if (!s.address) continue;
    const bool bss = s.characteristics & scn_uninitialized;
    const byte_view relocations = file.sub(s.relocations, uint64_t{s.relocation_count} * 10, "a section's relocations");
    for (uint32_t k = 0; k < s.relocation_count; ++k) {
      const uint32_t offset = relocations.u32(k * 10, "a relocation");
      const uint32_t index = relocations.u32(k * 10 + 4, "a relocation");
      const uint16_t type = relocations.u16(k * 10 + 8, "a relocation");
      unsigned width = 0;
      uint64_t extra = 0;  // bytes between the field's end and where the CPU's PC is
      bool pc_relative = false;
      if (is64) {
        if (type == 1) width = 8;                     // ADDR64
        else if (type == 2 || type == 3) width = 4;   // ADDR32, ADDR32NB (the image base is 0)
        else if (type >= 4 && type <= 9) width = 4, pc_relative = true, extra = type - 4;  // REL32, REL32_1..5
      } else {
        if (type == 6 || type == 7) width = 4;        // DIR32, DIR32NB
        else if (type == 0x14) width = 4, pc_relative = true;  // REL32
      }
      if (width == 0) continue;
      if (bss || offset > s.size || width > s.size - offset)
        throw bad_file_error("corrupted: a relocation of " + s.name + " lies outside it");
      uint8_t *at = out.linked_bytes.data() + s.raw + offset;
      int64_t addend = 0;
      if (width == 8) std::memcpy(&addend, at, 8);
      else {
        int32_t a;
        std::memcpy(&a, at, 4);
        addend = a;
      }
      const uint64_t v = value_of(index) + addend - (pc_relative ? s.address + offset + 4 + extra : 0);
      std::memcpy(at, &v, width);
      // A pointer-wide absolute word of data is a pointer slot (ADDR64, DIR32).
      if (!(s.characteristics & (scn_execute | scn_cnt_code)) && ((is64 && type == 1) || (!is64 && type == 6)))
        out.pointers.slots.push_back({s.address + offset, import_of.count(index) ? 0 : v});
    }
  }
  // Every address the object's data holds is relocated.
  out.pointers.known = true;
  out.pointers.finish();
}

}  // namespace

const format_reader coff_format = {recognise_coff, load_coff};

}  // namespace tessarin::analysis
