// ELF through elfutils' libelf over the file's own bytes (no copy).
#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iterator>
#include <mutex>
#include <optional>
#include <string_view>

#include "analysis/eh_frame.h"
#include "analysis/elf_relocatable.h"
#include "analysis/elf_dynamic.h"
#include "analysis/go_table.h"
#include "analysis/image.h"
#include "analysis/packers.h"
#include "analysis/plt.h"
#include "common/threads.h"

namespace tessarin::analysis {
namespace {

constexpr uint32_t sht_x86_64_unwind = 0x70000001;
constexpr size_t max_name = 4096;

const char *machine_name(unsigned machine) {
  switch (machine) {
    case EM_ARM: return "ARM";
    case EM_AARCH64: return "AArch64";
    case EM_MIPS: return "MIPS";
    case EM_PPC: return "PowerPC";
    case EM_PPC64: return "PowerPC64";
    case EM_S390: return "S/390";
    case EM_SPARC: case EM_SPARCV9: return "SPARC";
    case EM_RISCV: return "RISC-V";
    case EM_IA_64: return "IA-64";
    case EM_68K: return "m68k";
    case EM_SH: return "SuperH";
    case EM_LOONGARCH: return "LoongArch";
    default: return nullptr;
  }
}

// The section headers cannot be read: the program headers may still be.
struct section_header_error : bad_file_error {
  using bad_file_error::bad_file_error;
};

// Ends the libelf handle on every way out of load_elf, the throws included.
struct elf_handle {
  Elf *elf = nullptr;
  ~elf_handle() {
    if (elf) elf_end(elf);
  }
};

std::string section_name(Elf *elf, size_t shstrndx, const GElf_Shdr &sh) {
  const char *n = elf_strptr(elf, shstrndx, sh.sh_name);
  if (!n) return {};
  return std::string(n, strnlen(n, max_name));
}

// ARM's mapping symbols in code ($a, $t, $d, perhaps with a suffix after a
// dot): where ARM code, Thumb code and data (literal pools) start.
void arm_mapping_symbol(Elf *elf, size_t strings, const GElf_Sym &sym, const std::vector<bool> &section_exec,
                        const std::vector<uint64_t> &section_base, image &out) {
  if (sym.st_shndx == SHN_UNDEF || sym.st_shndx >= section_exec.size() || !section_exec[sym.st_shndx]) return;
  const char *n = elf_strptr(elf, strings, sym.st_name);
  if (!n || n[0] != '$' || (n[1] != 'a' && n[1] != 't' && n[1] != 'd') || (n[2] != 0 && n[2] != '.')) return;
  const code_modes::mode mode = n[1] == 'a' ? code_modes::arm : n[1] == 't' ? code_modes::thumb : code_modes::data;
  out.modes.changes.emplace_back(sym.st_value + section_base[sym.st_shndx], mode);
}

// 32-bit ARM: a Thumb function's address carries bit 0 (its symbol, the
// entry point, a function pointer); the others are ARM code. The unwind
// index (PT_ARM_EXIDX) gives function starts without their mode, which the
// code around them shares. The code no function shows is the mode most
// functions have.
void arm_code_modes(byte_view file, image &out) {
  size_t thumb = 0, arm = 0;
  for (function_seed &seed : out.seeds) {
    if (seed.rank == rank_unwind) {
      seed.address &= ~uint64_t{1};
      continue;
    }
    const bool odd = seed.address & 1;
    seed.address &= ~uint64_t{1};
    out.modes.starts.emplace_back(seed.address, odd ? code_modes::thumb : code_modes::arm);
  }
  auto executable = [&](uint64_t own) {
    for (const image_section &s : out.sections)
      if (s.executable && own >= s.address && own - s.address < s.size) return true;
    return false;
  };
  for (pointer_slot &slot : out.pointers.slots)
    if ((slot.target & 1) && executable(slot.target)) {
      slot.target &= ~uint64_t{1};
      out.modes.starts.emplace_back(slot.target, code_modes::thumb);
    }
  // ARM code is mostly unconditional: its words' top nibble is 0xE, which
  // few Thumb instructions make.
  for (const image_section &s : out.sections) {
    if (!s.executable || s.file_size == 0 || !file.contains(s.file_offset, s.file_size)) continue;
    const byte_view code = file.sub(s.file_offset, s.file_size, "code");
    for (uint64_t k = 0; k + 4 <= code.size; k += 4) ++((code.data[k + 3] >> 4) == 0xE ? arm : thumb);
  }
  out.modes.initial = arm >= thumb ? code_modes::arm : code_modes::thumb;
  // The unwind index: 8-byte entries whose first word is a 31-bit offset
  // from itself to the function.
  constexpr uint32_t pt_arm_exidx = 0x70000001;
  if (file.u16(16, "the ELF header") == ET_REL) return;
  const uint64_t phoff = file.u32(0x1C, "the ELF header");
  const uint16_t phentsize = file.u16(0x2A, "the ELF header"), phnum = file.u16(0x2C, "the ELF header");
  if (phentsize < 32) return;
  for (uint16_t i = 0; i < phnum; ++i) {
    const uint64_t at = phoff + uint64_t{i} * phentsize;
    if (!file.contains(at, 32) || file.u32(at, "a program header") != pt_arm_exidx) continue;
    const uint64_t offset = file.u32(at + 4, "a program header"), address = file.u32(at + 8, "a program header");
    const uint64_t size = file.u32(at + 16, "a program header");
    if (!file.contains(offset, size)) continue;
    for (uint64_t k = 0; k + 8 <= size; k += 8) {
      const uint32_t word = file.u32(offset + k, "the unwind index");
      if (word >> 31) continue;
      const int64_t delta = static_cast<int32_t>(word << 1) >> 1;
      const uint64_t start = (address + k + static_cast<uint64_t>(delta)) & 0xFFFFFFFEu;
      if (executable(start)) out.seeds.push_back({start, 0, {}, rank_unwind});
    }
    break;
  }
}

// The file as its section headers describe it: sections, symbols, unwind
// entries. Throws when the headers cannot be read. linked: what the loader
// reads of the dynamic section (the GOT, _init and _fini too), or the
// relocations of a linked file without one, read from its relocation
// sections here (memory: its segments, for REL's addends).
void load_sections(byte_view file, image &out, elf_dynamic &linked, const elf_address_space *memory) {
  const uint8_t elf_class = file.u8(EI_CLASS, "the ELF header");

  // The tables libelf will walk, checked against the file first so that a
  // truncated file says so.
  {
    const bool is64 = elf_class == ELFCLASS64;
    const uint64_t shoff = is64 ? file.u64(0x28, "ELF header") : file.u32(0x20, "ELF header");
    const uint16_t shentsize = file.u16(is64 ? 0x3A : 0x2E, "ELF header");
    const uint16_t shnum = file.u16(is64 ? 0x3C : 0x30, "ELF header");
    const uint64_t phoff = is64 ? file.u64(0x20, "ELF header") : file.u32(0x1C, "ELF header");
    const uint16_t phentsize = file.u16(is64 ? 0x36 : 0x2A, "ELF header");
    const uint16_t phnum = file.u16(is64 ? 0x38 : 0x2C, "ELF header");
    if (shoff != 0 && !file.contains(shoff, uint64_t{shentsize} * (shnum ? shnum : 1)))
      outside_the_file("the section header table");
    if (phoff != 0 && !file.contains(phoff, uint64_t{phentsize} * phnum))
      outside_the_file("the program header table");
  }

  elf_handle h;
  h.elf = elf_memory(reinterpret_cast<char *>(const_cast<uint8_t *>(file.data)), file.size);
  if (!h.elf || elf_kind(h.elf) != ELF_K_ELF) throw section_header_error("corrupted ELF file");
  GElf_Ehdr eh;
  if (!gelf_getehdr(h.elf, &eh)) throw section_header_error("truncated or corrupted ELF header");

  out.machine = eh.e_machine == EM_X86_64   ? arch::x86_64
                : eh.e_machine == EM_AARCH64 ? arch::arm64
                : eh.e_machine == EM_ARM     ? arch::arm
                                             : arch::x86;
  out.format = elf_class == ELFCLASS64 ? "ELF64" : "ELF32";
  out.immediates_are_addresses = eh.e_type != ET_DYN;

  size_t shnum = 0, shstrndx = 0;
  if (elf_getshdrnum(h.elf, &shnum) != 0 || elf_getshdrstrndx(h.elf, &shstrndx) != 0)
    throw section_header_error("corrupted ELF section header table");
  if (shnum == 0) throw section_header_error("no section headers (nothing to map)");

  // A relocatable object has every section at zero: lay them out one after another.
  const bool relocatable = eh.e_type == ET_REL;
  uint64_t layout = 0x1000;
  std::vector<uint64_t> section_base(shnum, 0);
  std::vector<bool> section_exec(shnum, false);

  struct pending_symbols {
    Elf_Scn *scn;
    bool dynamic;
  };
  std::vector<pending_symbols> symbol_tables;
  std::vector<plt_range> plts;
  byte_view eh_frame;
  uint64_t eh_frame_address = 0;
  std::optional<byte_view> go_table;
  uint64_t text_address = 0;
  bool have_base = false;
  uint64_t got_plt = 0;
  std::vector<elf_relocation_section> relocation_tables;
  byte_view relocation_symbols, relocation_names;
  // Rust's own marks: the section of a Rust library's metadata, its
  // standard library's source paths in panic messages (/rustc/HASH/library
  // or a distribution's own root), its panic symbols.
  bool rust_marks = false;

  Elf_Scn *scn = nullptr;
  for (size_t guard = 0; guard < shnum && (scn = elf_nextscn(h.elf, scn)) != nullptr; ++guard) {
    GElf_Shdr sh;
    if (!gelf_getshdr(scn, &sh)) throw section_header_error("corrupted ELF section header");
    size_t index = elf_ndxscn(scn);
    if (sh.sh_type == SHT_SYMTAB || sh.sh_type == SHT_DYNSYM)
      symbol_tables.push_back({scn, sh.sh_type == SHT_DYNSYM});
    if (!(sh.sh_flags & SHF_ALLOC) || sh.sh_size == 0) continue;
    // The loader's relocations (.rela.dyn, .rel.dyn, .rela.plt) are allocated; an object's are not.
    if ((sh.sh_type == SHT_RELA || sh.sh_type == SHT_REL) && !relocatable && !linked.present && memory &&
        sh.sh_type != SHT_NOBITS && file.contains(sh.sh_offset, sh.sh_size)) {
      const std::string name = section_name(h.elf, shstrndx, sh);
      relocation_tables.push_back({file.sub(sh.sh_offset, sh.sh_size, "a relocation section"), sh.sh_type == SHT_RELA,
                                   name == ".rela.plt" || name == ".rel.plt"});
      GElf_Shdr ls, ns;
      Elf_Scn *symbols = sh.sh_link != 0 && sh.sh_link < shnum ? elf_getscn(h.elf, sh.sh_link) : nullptr;
      if (relocation_symbols.size == 0 && symbols && gelf_getshdr(symbols, &ls) && ls.sh_type == SHT_DYNSYM &&
          file.contains(ls.sh_offset, ls.sh_size)) {
        relocation_symbols = file.sub(ls.sh_offset, ls.sh_size, ".dynsym");
        Elf_Scn *names = ls.sh_link != 0 && ls.sh_link < shnum ? elf_getscn(h.elf, ls.sh_link) : nullptr;
        if (names && gelf_getshdr(names, &ns) && ns.sh_type == SHT_STRTAB && file.contains(ns.sh_offset, ns.sh_size))
          relocation_names = file.sub(ns.sh_offset, ns.sh_size, ".dynstr");
      }
    }
    // .tbss occupies no address space of its own.
    if (sh.sh_type == SHT_NOBITS && (sh.sh_flags & SHF_TLS)) continue;

    image_section s;
    s.name = section_name(h.elf, shstrndx, sh);
    s.size = sh.sh_size;
    s.executable = (sh.sh_flags & SHF_EXECINSTR) != 0;
    if (relocatable) {
      uint64_t align = sh.sh_addralign > 1 && sh.sh_addralign < 0x10000 ? sh.sh_addralign : 1;
      layout = (layout + align - 1) / align * align;
      s.address = layout;
      layout += sh.sh_size;
      if (layout > 0xFFFFFFFFull) throw bad_file_error("sections of the object file exceed 4 GiB");
    } else {
      s.address = sh.sh_addr;
    }
    if (index < shnum) {
      section_base[index] = relocatable ? s.address : 0;
      section_exec[index] = s.executable;
    }
    if (sh.sh_type != SHT_NOBITS) {
      if (!file.contains(sh.sh_offset, sh.sh_size))
        throw section_header_error("truncated or corrupted: section " + (s.name.empty() ? std::string("?") : s.name) +
                           " extends past the end of the file");
      s.file_offset = sh.sh_offset;
      s.file_size = sh.sh_size;
    }
    if (!have_base || s.address < out.image_base) out.image_base = s.address;
    have_base = true;
    if (s.name == ".eh_frame" && (sh.sh_type == SHT_PROGBITS || sh.sh_type == sht_x86_64_unwind) &&
        s.file_size > 0) {
      eh_frame = file.sub(s.file_offset, s.file_size, ".eh_frame");
      eh_frame_address = s.address;
    }
    if (s.name == ".text") text_address = s.address;
    if (!relocatable && !rust_marks && (s.name == ".rustc" || (s.name == ".rodata" && s.file_size > 0))) {
      const byte_view b = file.sub(s.file_offset, s.file_size, ".rodata");
      rust_marks = s.name == ".rustc" || memmem(b.data, b.size, "/rustc/", 7) != nullptr ||
                   memmem(b.data, b.size, "library/core/src/", 17) != nullptr;
    }
    if (!relocatable && s.executable && s.file_size > 0 &&
        is_plt_section(s.name))
      plts.push_back({s.address, file.sub(s.file_offset, s.file_size, s.name.c_str()), plt_stride(s.name, sh.sh_entsize),
                      s.name == ".plt"});
    // An internally linked PIE puts it in .data.rel.ro.gopclntab.
    if (s.file_size > 0 && s.name.size() >= 10 && s.name.compare(s.name.size() - 10, 10, ".gopclntab") == 0)
      go_table = file.sub(s.file_offset, s.file_size, ".gopclntab");
    if (!relocatable && s.name == ".got.plt" && got_plt == 0) got_plt = s.address;
    if (!relocatable && s.name == ".got")
      out.got_sections.emplace_back(s.address, s.address + s.size);
    out.sections.push_back(std::move(s));
  }
  if (out.sections.empty()) throw section_header_error("no mapped sections");
  out.got = linked.pltgot ? linked.pltgot : got_plt;
  if (relocatable) {
    link_relocatable(file, shnum, section_base, layout, out);
    // The unwind entries read as linked, their code addresses being
    // relocations; unread where nothing was linked (an ARM64 object).
    if (eh_frame.size > 0 && !out.linked_bytes.empty())
      eh_frame = byte_view{out.linked_bytes.data(), out.linked_bytes.size()}.sub(
          static_cast<uint64_t>(eh_frame.data - file.data), eh_frame.size, ".eh_frame");
    else
      eh_frame = {};
  }
  if (!relocation_tables.empty())
    read_relocation_sections(*memory, relocation_tables, relocation_symbols, relocation_names, is_64bit(out.machine),
                             eh.e_machine, linked);
  if (!relocatable) {
    add_pointer_slots(linked, is_64bit(out.machine), out.pointers);
    out.bound_slots = bound_to_own_symbols(linked, is_64bit(out.machine));
    out.pointers.known = eh.e_type == ET_DYN && !(linked.relocations.empty() && linked.plt_relocations.empty());
  }
  // The image base is the lowest loaded page, as the loader sees it.
  if (!relocatable) {
    size_t phnum = 0;
    if (elf_getphdrnum(h.elf, &phnum) == 0) {
      bool found = false;
      uint64_t low = 0;
      for (size_t i = 0; i < phnum && i < 65536; ++i) {
        GElf_Phdr ph;
        if (gelf_getphdr(h.elf, static_cast<int>(i), &ph) && ph.p_type == PT_LOAD) {
          uint64_t page = ph.p_vaddr & ~uint64_t{0xFFF};
          if (!found || page < low) low = page;
          found = true;
        }
      }
      if (found) out.image_base = low;
    }
  }

  // The unwind entries, usually the most seeds, are read beside the symbols
  // straight into the image. Which source comes first changes nothing: no
  // two share a rank, and each keeps its own order.
  std::vector<function_seed> symbol_seeds;
  background_task frames;
  if (eh_frame.size > 0) {
    auto read_frames = [&] { read_eh_frame(eh_frame, eh_frame_address, is_64bit(out.machine), out.seeds); };
    // A small table is read sooner than a thread gets a core on a loaded machine.
    constexpr uint64_t frames_worth_a_thread = uint64_t{256} << 10;
    if (eh_frame.size >= frames_worth_a_thread) frames.start(read_frames);
    else read_frames();
  }
  for (const auto &table : symbol_tables) {
    GElf_Shdr sh;
    if (!gelf_getshdr(table.scn, &sh)) continue;
    Elf_Data *data = elf_getdata(table.scn, nullptr);
    if (!data || !data->d_buf) continue;
    size_t entsize = gelf_fsize(h.elf, ELF_T_SYM, 1, EV_CURRENT);
    if (entsize == 0) continue;
    size_t count = data->d_size / entsize;
    for (size_t i = 1; i < count; ++i) {
      GElf_Sym sym;
      if (!gelf_getsym(data, static_cast<int>(i), &sym)) break;
      unsigned type = GELF_ST_TYPE(sym.st_info);
      if (out.machine == arch::arm && type == STT_NOTYPE && !table.dynamic) {
        arm_mapping_symbol(h.elf, sh.sh_link, sym, section_exec, section_base, out);
        continue;
      }
      if (type != STT_FUNC && type != STT_GNU_IFUNC) continue;
      if (sym.st_shndx == SHN_UNDEF || sym.st_shndx >= SHN_LORESERVE) continue;
      if (sym.st_shndx >= shnum || !section_exec[sym.st_shndx]) continue;
      uint64_t address = sym.st_value + section_base[sym.st_shndx];
      if (address == 0 && !relocatable) continue;
      const char *n = elf_strptr(h.elf, sh.sh_link, sym.st_name);
      std::string name = n ? std::string(n, strnlen(n, max_name)) : std::string();
      if (!rust_marks && (name == "rust_begin_unwind" || name.find("rust_panic") != std::string::npos)) rust_marks = true;
      bool local = GELF_ST_BIND(sym.st_info) == STB_LOCAL;
      seed_rank rank = table.dynamic ? rank_dynamic : local ? rank_local_symbol : rank_symbol;
      symbol_seeds.push_back({address, sym.st_size, std::move(name), rank});
    }
  }

  if (eh.e_entry != 0 && !relocatable) symbol_seeds.push_back({eh.e_entry, 0, {}, rank_entry});
  if (!plts.empty()) {
    const std::vector<import_slot> slots = import_slots(linked, is_64bit(out.machine));
    for (const plt_range &plt : plts) plt_stub_seeds(plt, slots, out.machine, out.got, symbol_seeds);
  }
  // _init and _fini: the loader calls them, nothing else does.
  for (uint64_t called : {linked.init, linked.fini})
    if (called != 0 && !relocatable) symbol_seeds.push_back({called, 0, {}, rank_entry});
  if (go_table && !relocatable) read_go_table(*go_table, text_address, is_64bit(out.machine), symbol_seeds);
  out.go_literals = go_table.has_value();
  out.rust_literals = rust_marks && !out.go_literals;
  frames.join();
  out.seeds.reserve(out.seeds.size() + symbol_seeds.size());
  std::move(symbol_seeds.begin(), symbol_seeds.end(), std::back_inserter(out.seeds));
}

// Why the section headers cannot be taken beside the program headers, or
// empty when they agree: each mapped section lies in a loaded segment, at
// the file offset the segment gives it. nullptr: the file has none.
std::optional<std::string> section_disagreement(byte_view file, const elf_address_space &memory, bool is64) {
  const uint64_t shoff = is64 ? file.u64(0x28, "the ELF header") : file.u32(0x20, "the ELF header");
  const uint16_t shentsize = file.u16(is64 ? 0x3A : 0x2E, "the ELF header");
  uint64_t shnum = file.u16(is64 ? 0x3C : 0x30, "the ELF header");
  if (shoff == 0) return std::nullopt;
  const uint64_t entry = is64 ? 64 : 40;
  if (shentsize < entry) return "the section header table is corrupted";
  if (!file.contains(shoff, shentsize)) return "the section header table lies outside the file";
  if (shnum == 0) shnum = is64 ? file.u64(shoff + 32, "a section header") : file.u32(shoff + 20, "a section header");
  if (shnum == 0) return std::nullopt;
  if (shnum > 0xFFFFFF || !file.contains(shoff, shnum * shentsize)) return "the section header table lies outside the file";
  // The names' string table: without it no section is known by its name.
  uint64_t names = file.u16(is64 ? 0x3E : 0x32, "the ELF header");
  if (names == SHN_XINDEX) names = file.u32(shoff + (is64 ? 40 : 24), "a section header");
  if (names == 0 || names >= shnum) return "the section names' table is not a section";
  {
    const byte_view sh = file.sub(shoff + names * shentsize, entry, "a section header");
    const uint64_t offset = is64 ? sh.u64(24, "a section header") : sh.u32(16, "a section header");
    const uint64_t size = is64 ? sh.u64(32, "a section header") : sh.u32(20, "a section header");
    if (sh.u32(4, "a section header") != SHT_STRTAB || !file.contains(offset, size))
      return "the section names' table is corrupted";
  }
  bool mapped = false;
  for (uint64_t i = 1; i < shnum; ++i) {
    const byte_view sh = file.sub(shoff + i * shentsize, entry, "a section header");
    const uint32_t type = sh.u32(4, "a section header");
    const uint64_t flags = is64 ? sh.u64(8, "a section header") : sh.u32(8, "a section header");
    const uint64_t addr = is64 ? sh.u64(16, "a section header") : sh.u32(12, "a section header");
    const uint64_t offset = is64 ? sh.u64(24, "a section header") : sh.u32(16, "a section header");
    const uint64_t size = is64 ? sh.u64(32, "a section header") : sh.u32(20, "a section header");
    if (!(flags & SHF_ALLOC) || size == 0 || (type == SHT_NOBITS && (flags & SHF_TLS))) continue;
    const elf_segment *seg = memory.segment_at(addr);
    if (!seg || size > seg->memory_size - (addr - seg->address)) return "a section lies outside the loaded segments";
    if (type != SHT_NOBITS) {
      const uint64_t into = addr - seg->address;
      if (offset != seg->file_offset + into || into + size > seg->file_size || !file.contains(offset, size))
        return "a section's file offset is not where its segment loads it";
    }
    mapped = true;
  }
  if (!mapped) return "no section is mapped";
  return std::string();
}

// The .eh_frame that PT_GNU_EH_FRAME's header points at, up to the end of
// the last FDE its search table lists.
std::optional<std::pair<byte_view, uint64_t>> eh_frame_of(const elf_address_space &memory, uint64_t hdr, bool is64) {
  const std::optional<byte_view> head = memory.at(hdr, 4);
  if (!head || head->u8(0, ".eh_frame_hdr") != 1) return std::nullopt;
  const byte_view all = memory.up_to(hdr, UINT64_MAX);
  byte_cursor in(all);
  in.skip(1, ".eh_frame_hdr");
  const uint8_t ptr_enc = in.u8(".eh_frame_hdr"), count_enc = in.u8(".eh_frame_hdr"),
                table_enc = in.u8(".eh_frame_hdr");
  // The encodings a linker writes: absolute, 4- and 8-byte, pc- or header-relative.
  auto read = [&](uint8_t enc, uint64_t &value) {
    if (enc == 0xFF) return false;
    const uint64_t field = hdr + (all.size - in.rest().size);
    switch (enc & 0x0F) {
      case 0x00: value = is64 ? in.u64(".eh_frame_hdr") : in.u32(".eh_frame_hdr"); break;
      case 0x03: value = in.u32(".eh_frame_hdr"); break;
      case 0x0B: value = static_cast<uint64_t>(int64_t{static_cast<int32_t>(in.u32(".eh_frame_hdr"))}); break;
      case 0x04: case 0x0C: value = in.u64(".eh_frame_hdr"); break;
      default: return false;
    }
    switch (enc & 0x70) {
      case 0x00: break;
      case 0x10: value += field; break;
      case 0x30: value += hdr; break;
      default: return false;
    }
    if (!is64) value &= 0xFFFFFFFF;
    return true;
  };
  uint64_t frame = 0, count = 0;
  if (!read(ptr_enc, frame)) return std::nullopt;
  const byte_view frames = memory.up_to(frame, UINT64_MAX);
  if (frames.size == 0) return std::nullopt;
  uint64_t end = frames.size;
  if (read(count_enc, count) && table_enc == 0x3B) {
    // Sorted by location, each FDE's address after it: the last FDE ends the walk.
    uint64_t last = 0;
    const uint64_t n = std::min<uint64_t>(count, in.rest().size / 8);
    for (uint64_t i = 0; i < n; ++i) {
      in.skip(4, ".eh_frame_hdr");
      const uint64_t fde = hdr + static_cast<uint64_t>(int64_t{static_cast<int32_t>(in.u32(".eh_frame_hdr"))});
      last = std::max(last, (fde - frame) & (is64 ? ~uint64_t{0} : 0xFFFFFFFF));
    }
    if (n > 0 && last + 4 <= frames.size) end = std::min(frames.size, last + 4 + frames.u32(last, ".eh_frame"));
  }
  return std::make_pair(frames.sub(0, end, ".eh_frame"), frame);
}

// A static program has no PT_GNU_EH_FRAME; its .eh_frame still starts with
// the C runtime's CIE, found by its id, version and augmentation, in the
// first segment of data that holds one.
std::optional<std::pair<byte_view, uint64_t>> eh_frame_by_its_first_entry(const elf_address_space &memory) {
  using namespace std::string_view_literals;
  for (const elf_segment &seg : memory.segments()) {
    if (seg.flags & PF_X) continue;
    const byte_view data = memory.up_to(seg.address, seg.file_size);
    const std::string_view bytes(reinterpret_cast<const char *>(data.data), data.size);
    size_t best = std::string_view::npos;
    for (std::string_view cie : {"\0\0\0\0\x01zR\0"sv, "\0\0\0\0\x01zPLR\0"sv})
      for (size_t at = bytes.find(cie); at != std::string_view::npos; at = bytes.find(cie, at + 1))
        if (at >= 4 && data.u32(at - 4, ".eh_frame") >= 12 && data.u32(at - 4, ".eh_frame") < 256) {
          best = std::min(best, at - 4);
          break;
        }
    if (best != std::string_view::npos)
      return std::make_pair(data.sub(best, data.size - best, ".eh_frame"), seg.address + best);
  }
  return std::nullopt;
}

// The file as the loader maps it, for files whose section headers are
// missing or cannot be believed: one section per PT_LOAD, the dynamic
// symbols, the unwind entries PT_GNU_EH_FRAME points at.
void load_program(byte_view file, const elf_program &program, const elf_address_space &memory, const elf_dynamic &dynamic,
                  image &out) {
  bool have_base = false;
  uint64_t text = 0;
  for (const elf_segment &seg : memory.segments()) {
    image_section s;
    s.address = seg.address;
    s.size = seg.memory_size;
    s.file_offset = seg.file_size ? seg.file_offset : 0;
    s.file_size = std::min(seg.file_size, seg.memory_size);
    s.executable = (seg.flags & PF_X) != 0;
    if (s.executable && text == 0) text = s.address;
    const uint64_t page = seg.address & ~uint64_t{0xFFF};
    if (!have_base || page < out.image_base) out.image_base = page;
    have_base = true;
    out.sections.push_back(std::move(s));
  }
  out.got = dynamic.pltgot;
  auto executable = [&](uint64_t address) {
    const elf_segment *seg = memory.segment_at(address);
    return seg && (seg->flags & PF_X);
  };
  for (const elf_symbol &sym : dynamic.symbols) {
    if ((sym.type != STT_FUNC && sym.type != STT_GNU_IFUNC) || sym.section == SHN_UNDEF ||
        sym.section >= SHN_LORESERVE || sym.value == 0 || !executable(sym.value))
      continue;
    out.seeds.push_back({sym.value, sym.size, sym.name, rank_dynamic});
  }
  std::optional<std::pair<byte_view, uint64_t>> frame;
  if (program.eh_frame_hdr) frame = eh_frame_of(memory, program.eh_frame_hdr, program.is_64bit);
  if (!frame) frame = eh_frame_by_its_first_entry(memory);
  if (frame) read_eh_frame(frame->first, frame->second, program.is_64bit, out.seeds);
  // Go names its functions in a table of its own, in data the runtime reads.
  for (const elf_segment &seg : memory.segments()) {
    if (seg.flags & PF_X || text == 0) continue;
    const byte_view data = memory.up_to(seg.address, seg.file_size);
    if (const std::optional<uint64_t> at = find_go_table(data, text, program.is_64bit)) {
      read_go_table(data.sub(*at, data.size - *at, "the Go function table"), text, program.is_64bit, out.seeds);
      out.go_literals = true;
      break;
    }
  }
  // Rust's marks, as the section view looks for them in .rodata.
  for (const elf_segment &seg : memory.segments()) {
    if (seg.flags & PF_X || out.go_literals || out.rust_literals) continue;
    const byte_view data = memory.up_to(seg.address, seg.file_size);
    out.rust_literals = memmem(data.data, data.size, "/rustc/", 7) != nullptr ||
                        memmem(data.data, data.size, "library/core/src/", 17) != nullptr;
  }
  (void)file;
}

// What the dynamic section adds in either view: the PLT's stubs named for
// their imports, and the start-up and exit functions.
void add_dynamic_functions(const elf_program &program, const elf_address_space &memory, const elf_dynamic &dynamic,
                           image &out) {
  // With the section headers, the .plt sections' own stubs were named from
  // them; without, the stubs are found where the dynamic relocations say.
  bool named_plt = false;
  for (const image_section &s : out.sections)
    named_plt = named_plt || is_plt_section(s.name);
  if (!named_plt) {
    const std::vector<import_slot> slots = import_slots(dynamic, program.is_64bit);
    for (const plt_range &range : plt_search_ranges(memory, dynamic, program.is_64bit))
      plt_stub_seeds(range, slots, out.machine, dynamic.pltgot, out.seeds);
  }
  auto code = [&](uint64_t address) {
    const elf_segment *seg = address ? memory.segment_at(address) : nullptr;
    return seg && (seg->flags & PF_X);
  };
  for (uint64_t address : {dynamic.init, dynamic.fini})
    if (code(address)) out.seeds.push_back({address, 0, {}, rank_entry});
  for (const auto *array : {&dynamic.init_array, &dynamic.fini_array})
    for (uint64_t address : *array)
      if (code(address)) out.seeds.push_back({address, 0, {}, rank_entry});
}

void check_machine(uint16_t machine, uint8_t elf_class) {
  if (machine == EM_X86_64 || machine == EM_386 || machine == EM_AARCH64) return;
  if (machine == EM_ARM && elf_class == ELFCLASS32) return;
  const char *name = machine_name(machine);
  char buf[64];
  if (!name) {
    std::snprintf(buf, sizeof buf, "ELF machine %u", unsigned{machine});
    name = buf;
  }
  throw bad_file_error(std::string("unsupported architecture: ") + name + " (only x86, x86-64, ARM64 and ARM)");
}

// Old linkers map the code and the read-only data (strings, unwind tables)
// in one executable segment. Without section headers the split is where
// the code that the unwind entries and symbols show ends: past it, and
// before the first of it, the segment is data. Only a segment that holds
// the unwind tables' header is split, the mark that data lies in it.
void split_code_from_data(const elf_program &program, image &out) {
  if (program.eh_frame_hdr == 0) return;
  std::vector<image_section> split;
  for (image_section &s : out.sections) {
    const uint64_t end = s.address + s.size;
    if (!s.executable || program.eh_frame_hdr < s.address || program.eh_frame_hdr >= end) {
      split.push_back(std::move(s));
      continue;
    }
    uint64_t first = UINT64_MAX, last = 0;
    for (const function_seed &f : out.seeds) {
      if (f.address < s.address || f.address >= program.eh_frame_hdr) continue;
      first = std::min(first, f.address);
      last = std::max(last, f.address + std::max<uint64_t>(f.size, 1));
    }
    if (first >= last) {
      split.push_back(std::move(s));
      continue;
    }
    first &= ~uint64_t{15};
    last = std::min((last + 15) & ~uint64_t{15}, program.eh_frame_hdr);
    auto part = [&](uint64_t from, uint64_t to, bool executable) {
      if (to <= from) return;
      image_section p = s;
      p.address = from;
      p.size = to - from;
      p.executable = executable;
      const uint64_t into = from - s.address;
      p.file_offset = s.file_offset + into;
      p.file_size = into < s.file_size ? std::min(s.file_size - into, p.size) : 0;
      if (p.file_size == 0) p.file_offset = 0;
      split.push_back(std::move(p));
    };
    part(s.address, first, false);
    part(first, last, true);
    part(last, end, false);
  }
  out.sections = std::move(split);
}

// The loader's view first: what PT_LOAD maps, named by the section headers
// when they agree with it.
void load_elf(byte_view file, image &out) {
  static std::once_flag version_once;
  std::call_once(version_once, [] { elf_version(EV_CURRENT); });

  const byte_view ident = file.sub(0, EI_NIDENT, "the ELF header");
  const uint8_t elf_class = ident.u8(EI_CLASS, "the ELF header");
  if (elf_class != ELFCLASS32 && elf_class != ELFCLASS64)
    throw bad_file_error("corrupted ELF header: unknown class");
  if (ident.u8(EI_DATA, "the ELF header") != ELFDATA2LSB) throw bad_file_error("unsupported architecture: big-endian ELF");
  if (!file.contains(0, elf_class == ELFCLASS64 ? 64 : 52)) outside_the_file("the ELF header");
  check_machine(file.u16(18, "the ELF header"), elf_class);
  const uint16_t type = file.u16(16, "the ELF header");
  const elf_program program = type == ET_REL ? elf_program{} : read_program_headers(file);
  if (program.loads.empty()) {
    elf_dynamic none;
    load_sections(file, out, none, nullptr);
    if (out.machine == arch::arm) arm_code_modes(file, out);
    return;
  }
  const elf_address_space memory(file, program.loads);
  auto read_dynamic = [&] {
    return program.dynamic
               ? read_elf_dynamic(memory, program.dynamic, program.dynamic_size, program.is_64bit, program.machine)
               : elf_dynamic{};
  };
  std::optional<std::string> disagreement = section_disagreement(file, memory, program.is_64bit);
  const bool sections_agree = disagreement && disagreement->empty();
  elf_dynamic dynamic = read_dynamic();
  if (sections_agree) {
    try {
      load_sections(file, out, dynamic, &memory);
    } catch (const section_header_error &e) {
      disagreement = e.what();
      out = image{};
      dynamic = read_dynamic();
    }
  }
  if (!disagreement || !disagreement->empty()) {
    if (disagreement) out.notes.push_back(*disagreement + ": the program headers are used");
    out.machine = program.machine == EM_X86_64   ? arch::x86_64
                  : program.machine == EM_AARCH64 ? arch::arm64
                  : program.machine == EM_ARM     ? arch::arm
                                                  : arch::x86;
    out.format = program.is_64bit ? "ELF64" : "ELF32";
    out.immediates_are_addresses = program.type != ET_DYN;
    load_program(file, program, memory, dynamic, out);
    if (program.entry != 0) out.seeds.push_back({program.entry, 0, {}, rank_entry});
    add_pointer_slots(dynamic, program.is_64bit, out.pointers);
    out.bound_slots = bound_to_own_symbols(dynamic, program.is_64bit);
    if (const std::pair<uint64_t, uint64_t> got = got_span(dynamic, out.pointers, program.is_64bit); got.first < got.second)
      out.got_sections.push_back(got);
    out.pointers.known =
        program.type == ET_DYN && !(dynamic.relocations.empty() && dynamic.plt_relocations.empty());
  }
  add_dynamic_functions(program, memory, dynamic, out);
  if (!disagreement || !disagreement->empty()) split_code_from_data(program, out);
  if (out.machine == arch::arm) arm_code_modes(file, out);
  const elf_segment *entry = program.entry ? memory.segment_at(program.entry) : nullptr;
  if (has_upx_mark(file))
    out.notes.push_back(upx_note);
  else if (entry && (entry->flags & PF_W) && (entry->flags & PF_X))
    out.notes.push_back(written_entry_note);
}

bool recognise_elf(byte_view file) {
  // The literal is split because E is a hex digit and would otherwise be read as part of the \x7f
  // escape.
  return file.matches(0, "\x7f" "ELF");
}

}  // namespace

const format_reader elf_format = {recognise_elf, load_elf};

}  // namespace tessarin::analysis
