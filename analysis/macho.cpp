// Mach-O for x86-64 (executables, dylibs, bundles, object files), and the
// x86-64 slice of a universal file: sections from the segment commands,
// functions from the symbol table and LC_FUNCTION_STARTS, each symbol stub
// named after the import its indirect symbol names.
#include <algorithm>
#include <string>
#include <vector>

#include "analysis/image.h"

namespace tessarin::analysis {
namespace {

constexpr uint32_t magic_64 = 0xFEEDFACF, magic_32 = 0xFEEDFACE;
constexpr uint32_t cpu_x86_64 = 0x01000007, cpu_arm64 = 0x0100000C, cpu_i386 = 7;
constexpr uint32_t lc_segment_64 = 0x19, lc_symtab = 0x2, lc_dysymtab = 0xB, lc_unixthread = 0x5,
                   lc_function_starts = 0x26, lc_main = 0x80000028;
constexpr uint32_t mh_object = 1;
constexpr uint32_t s_zerofill = 1, s_non_lazy_pointers = 6, s_lazy_pointers = 7, s_symbol_stubs = 8,
                   s_gb_zerofill = 0xC, s_thread_local_zerofill = 0x12;
constexpr uint32_t s_attr_pure_instructions = 0x80000000, s_attr_some_instructions = 0x400;
constexpr uint32_t max_commands = 65536, max_sections = 65536;
constexpr size_t max_name = 4096;

uint32_t big_u32(byte_view v, uint64_t at, const char *what) { return __builtin_bswap32(v.u32(at, what)); }
uint64_t big_u64(byte_view v, uint64_t at, const char *what) { return __builtin_bswap64(v.u64(at, what)); }

const char *cpu_name(uint32_t cpu) {
  switch (cpu) {
    case cpu_x86_64: return "x86_64";
    case cpu_arm64: return "arm64";
    case cpu_i386: return "i386";
    case 12: return "arm";
    case 18: return "ppc";
    case 0x01000012: return "ppc64";
    default: return "an unknown CPU";
  }
}

bool is_fat(byte_view file) {
  if (!file.contains(0, 8)) return false;
  const uint32_t magic = big_u32(file, 0, "the universal header");
  // Java class files share CAFEBABE; their second word is a version, far above any slice count.
  return (magic == 0xCAFEBABE || magic == 0xCAFEBABF) && big_u32(file, 4, "the universal header") - 1 < 32;
}

// The x86-64 slice of a universal file.
byte_view x86_64_slice(byte_view file) {
  const bool wide = big_u32(file, 0, "the universal header") == 0xCAFEBABF;
  const uint32_t count = big_u32(file, 4, "the universal header");
  std::string held;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t at = 8 + uint64_t{i} * (wide ? 32 : 20);
    const uint32_t cpu = big_u32(file, at, "a universal slice");
    const uint64_t offset = wide ? big_u64(file, at + 8, "a universal slice") : big_u32(file, at + 8, "a universal slice");
    const uint64_t size = wide ? big_u64(file, at + 16, "a universal slice") : big_u32(file, at + 12, "a universal slice");
    if (cpu == cpu_x86_64) return file.sub(offset, size, "the x86_64 slice");
    held += (held.empty() ? "" : ", ") + std::string(cpu_name(cpu));
  }
  throw bad_file_error("unsupported architecture: a universal file of " + held + " (only x86-64 is read)");
}

struct macho_section {
  uint64_t address = 0, size = 0;
  uint32_t type = 0, reserved1 = 0, reserved2 = 0;
  bool mapped = false;
};

void load_macho(byte_view file, image &out) {
  const byte_view m = is_fat(file) ? x86_64_slice(file) : file;
  const uint32_t magic = m.u32(0, "the Mach-O header");
  const uint32_t cpu = m.u32(4, "the Mach-O header");
  if (magic == magic_32 || cpu != cpu_x86_64)
    throw bad_file_error(std::string("unsupported architecture: Mach-O for ") + cpu_name(cpu) + " (only x86-64)");
  const uint32_t filetype = m.u32(12, "the Mach-O header");
  const uint32_t ncmds = m.u32(16, "the Mach-O header");
  const uint32_t sizeofcmds = m.u32(20, "the Mach-O header");
  if (ncmds > max_commands) throw bad_file_error("corrupted Mach-O: too many load commands");
  const byte_view commands = m.sub(32, sizeofcmds, "the load commands");
  out.format = "Mach-O64";
  out.machine = arch::x86_64;
  // An object file's sections start at 0: moved up a page, as its
  // references are relative to the code.
  const uint64_t shift = filetype == mh_object ? 0x1000 : 0;

  std::vector<macho_section> sections;
  std::vector<std::pair<uint64_t, uint64_t>> segment_ranges;
  uint64_t text_base = 0, entry_offset = 0, entry_address = 0;
  bool have_text = false, have_main = false;
  byte_view symbols, strings, indirect, starts;
  for (uint64_t at = 0, k = 0; k < ncmds; ++k) {
    const uint32_t cmd = commands.u32(at, "a load command");
    const uint32_t size = commands.u32(at + 4, "a load command");
    if (size < 8 || size % 8 != 0 || !commands.contains(at, size))
      throw bad_file_error("corrupted Mach-O: a load command runs past the others' end");
    const byte_view c = commands.sub(at, size, "a load command");
    at += size;
    if (cmd == lc_segment_64) {
      const uint64_t vmaddr = c.u64(24, "a segment command"), vmsize = c.u64(32, "a segment command");
      const uint64_t fileoff = c.u64(40, "a segment command"), filesize = c.u64(48, "a segment command");
      const uint32_t nsects = c.u32(64, "a segment command");
      if (!m.contains(fileoff, filesize)) throw bad_file_error("truncated or corrupted: a segment lies outside the file");
      if (nsects > max_sections || !c.contains(72, uint64_t{nsects} * 80))
        throw bad_file_error("corrupted Mach-O: a segment's sections run past its command");
      if (fileoff == 0 && filesize > 0 && !have_text) {
        text_base = vmaddr;
        have_text = true;
      }
      if (vmsize > 0) {
        for (const auto &[lo, hi] : segment_ranges)
          if (vmaddr < hi && lo < vmaddr + vmsize) throw bad_file_error("corrupted Mach-O: two segments overlap");
        segment_ranges.emplace_back(vmaddr, vmaddr + vmsize);
      }
      for (uint32_t i = 0; i < nsects; ++i) {
        const byte_view h = c.sub(72 + uint64_t{i} * 80, 80, "a section");
        macho_section s;
        s.address = h.u64(32, "a section") + shift;
        s.size = h.u64(40, "a section");
        const uint32_t offset = h.u32(48, "a section");
        const uint32_t flags = h.u32(64, "a section");
        s.type = flags & 0xFF;
        s.reserved1 = h.u32(68, "a section");
        s.reserved2 = h.u32(72, "a section");
        const bool zero_fill = s.type == s_zerofill || s.type == s_gb_zerofill || s.type == s_thread_local_zerofill;
        std::string name(h.sub(0, 16, "a section").c_string().substr(0, 16));
        if (s.size > 0 && s.type != s_thread_local_zerofill) {
          image_section is;
          is.name = name;
          is.address = s.address;
          is.size = s.size;
          is.executable = (flags & (s_attr_pure_instructions | s_attr_some_instructions)) != 0;
          if (!zero_fill) {
            if (!m.contains(offset, s.size))
              throw bad_file_error("truncated or corrupted: section " + name + " extends past the end of the file");
            is.file_offset = static_cast<uint64_t>(m.data - file.data) + offset;
            is.file_size = s.size;
          }
          out.sections.push_back(std::move(is));
          s.mapped = true;
          if (s.type == s_non_lazy_pointers || s.type == s_lazy_pointers)
            out.address_tables.emplace_back(s.address, s.address + s.size);
        }
        sections.push_back(s);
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
      starts = m.sub(c.u32(8, "LC_FUNCTION_STARTS"), c.u32(12, "LC_FUNCTION_STARTS"), "the function starts");
    } else if (cmd == lc_main) {
      entry_offset = c.u64(8, "LC_MAIN");
      have_main = true;
    } else if (cmd == lc_unixthread && c.size >= 16 + 17 * 8 && c.u32(8, "LC_UNIXTHREAD") == 4) {
      entry_address = c.u64(16 + 16 * 8, "LC_UNIXTHREAD");  // rip of x86_THREAD_STATE64
    }
  }
  if (out.sections.empty()) throw bad_file_error("no mapped sections");
  out.image_base = have_text ? text_base : out.sections.front().address;

  auto name_at = [&](uint32_t offset) {
    if (offset >= strings.size) return std::string();
    const byte_view rest = strings.sub(offset, std::min<uint64_t>(strings.size - offset, max_name), "a name");
    return std::string(rest.c_string());
  };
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
    if (!executable_at(address)) continue;
    out.seeds.push_back({address, 0, name_at(symbols.u32(i * 16, "a symbol")),
                         (type & 1) ? rank_symbol : rank_local_symbol});
  }
  // Each stub jumps through its import's slot: the indirect symbol names it.
  for (const macho_section &s : sections) {
    if (!s.mapped || s.type != s_symbol_stubs || s.reserved2 == 0) continue;
    for (uint64_t k = 0; k < s.size / s.reserved2; ++k) {
      const uint64_t slot = uint64_t{s.reserved1} + k;
      if (slot >= indirect.size / 4) throw bad_file_error("corrupted Mach-O: a stub has no indirect symbol");
      const uint32_t index = indirect.u32(slot * 4, "the indirect symbol table");
      if (index & 0xC0000000u) continue;  // a local or absolute slot
      if (index >= nsyms) throw bad_file_error("corrupted Mach-O: an indirect symbol lies past the symbol table");
      out.seeds.push_back({s.address + k * s.reserved2, s.reserved2, name_at(symbols.u32(uint64_t{index} * 16, "a symbol")),
                           rank_symbol});
    }
  }
  // LC_FUNCTION_STARTS: ULEB128 distances, the first from __TEXT.
  if (have_text) {
    byte_cursor cursor(starts);
    uint64_t address = text_base;
    while (!cursor.empty()) {
      const uint64_t delta = cursor.varint("the function starts");
      if (delta == 0) break;
      address += delta;
      if (executable_at(address + shift)) out.seeds.push_back({address + shift, 0, {}, rank_unwind});
    }
  }
  // A CFString constant: isa, flags, the text's pointer, its length. Under
  // chained fixups the pointer is a rebase whose low 36 bits are the target
  // (an address, or an offset from the image's base).
  for (const image_section &s : out.sections) {
    if (s.name != "__cfstring" || s.file_size < 32) continue;
    const byte_view entries = file.sub(s.file_offset, s.file_size, "__cfstring");
    for (uint64_t at = 0; at + 32 <= entries.size; at += 32) {
      uint64_t text = entries.u64(at + 16, "a CFString");
      if (text >> 36) text &= (uint64_t{1} << 36) - 1;
      if (text < out.image_base) text += out.image_base;
      text += shift;
      for (const image_section &t : out.sections)
        if (!t.executable && text >= t.address && text - t.address < t.size) {
          out.text_pointers.emplace_back(s.address + at, text);
          break;
        }
    }
  }
  if (have_main && have_text) out.seeds.push_back({text_base + entry_offset, 0, {}, rank_entry});
  if (entry_address) out.seeds.push_back({entry_address, 0, {}, rank_entry});
}

bool recognise_macho(byte_view file) {
  if (is_fat(file)) return true;
  return file.contains(0, 32) && (file.u32(0, "the Mach-O header") == magic_64 || file.u32(0, "the Mach-O header") == magic_32);
}

}  // namespace

const format_reader macho_format = {recognise_macho, load_macho};

}  // namespace tessarin::analysis
