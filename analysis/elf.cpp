// ELF through elfutils' libelf over the file's own bytes (no copy).
#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>

#include "analysis/eh_frame.h"
#include "analysis/elf_relocatable.h"
#include "analysis/go_table.h"
#include "analysis/image.h"
#include "analysis/plt.h"
#include "common/hex.h"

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

// What the dynamic section says of the code: the GOT, and the functions
// the loader calls by their address alone.
struct dynamic_facts {
  uint64_t pltgot = 0, init = 0, fini = 0;
};
dynamic_facts dynamic_of(byte_view dynamic, bool is_64bit) {
  dynamic_facts out;
  const uint64_t entry = is_64bit ? 16 : 8;
  for (uint64_t at = 0; at + entry <= dynamic.size; at += entry) {
    const uint64_t tag = is_64bit ? dynamic.u64(at, ".dynamic") : dynamic.u32(at, ".dynamic");
    if (tag == DT_NULL) break;
    const uint64_t value = is_64bit ? dynamic.u64(at + 8, ".dynamic") : dynamic.u32(at + 4, ".dynamic");
    if (tag == DT_PLTGOT && out.pltgot == 0) out.pltgot = value;
    if (tag == DT_INIT && out.init == 0) out.init = value;
    if (tag == DT_FINI && out.fini == 0) out.fini = value;
  }
  return out;
}

// The slots the dynamic relocations name an import for, sorted: what PLT
// stubs jump through (jump slots; GOT entries for .plt.got), from the
// relocation sections the section headers list. A slot an IFUNC resolver
// fills is named for its resolver's offset, as objdump names it
// ("*ABS*+0x9ec70").
std::vector<import_slot> import_slots(Elf *elf, const std::vector<Elf_Scn *> &relocation_sections) {
  constexpr unsigned glob_dat = 6, jump_slot = 7;  // the same numbers for x86-64 and i386
  constexpr unsigned irelative_64 = 37;
  std::vector<import_slot> out;
  for (Elf_Scn *scn : relocation_sections) {
    GElf_Shdr sh;
    if (!gelf_getshdr(scn, &sh)) continue;
    Elf_Scn *symbols = elf_getscn(elf, sh.sh_link);
    GElf_Shdr symbols_sh;
    if (!symbols || !gelf_getshdr(symbols, &symbols_sh) || symbols_sh.sh_type != SHT_DYNSYM) continue;
    Elf_Data *data = elf_getdata(scn, nullptr);
    Elf_Data *symbol_data = elf_getdata(symbols, nullptr);
    if (!data || !data->d_buf || !symbol_data || !symbol_data->d_buf) continue;
    const bool rela = sh.sh_type == SHT_RELA;
    const size_t entsize = gelf_fsize(elf, rela ? ELF_T_RELA : ELF_T_REL, 1, EV_CURRENT);
    if (entsize == 0) continue;
    const size_t count = data->d_size / entsize;
    for (size_t i = 0; i < count; ++i) {
      uint64_t offset, info;
      int64_t addend = 0;
      if (rela) {
        GElf_Rela r;
        if (!gelf_getrela(data, static_cast<int>(i), &r)) break;
        offset = r.r_offset;
        info = r.r_info;
        addend = r.r_addend;
      } else {
        GElf_Rel r;
        if (!gelf_getrel(data, static_cast<int>(i), &r)) break;
        offset = r.r_offset;
        info = r.r_info;
      }
      // gelf gives either class's info in the 64-bit layout.
      const uint64_t type = GELF_R_TYPE(info), symbol = GELF_R_SYM(info);
      if (rela && type == irelative_64 && gelf_getclass(elf) == ELFCLASS64 && addend > 0) {
        out.push_back({offset, "*ABS*+" + hex(static_cast<uint64_t>(addend), hex_case::lower)});
        continue;
      }
      if ((type != jump_slot && type != glob_dat) || symbol == 0 || symbol > INT32_MAX) continue;
      GElf_Sym sym;
      if (!gelf_getsym(symbol_data, static_cast<int>(symbol), &sym)) continue;
      const char *n = elf_strptr(elf, symbols_sh.sh_link, sym.st_name);
      if (!n || !*n) continue;
      out.push_back({offset, std::string(n, strnlen(n, max_name))});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const import_slot &a, const import_slot &b) { return a.slot < b.slot; });
  return out;
}

void load_elf(byte_view file, image &out) {
  static std::once_flag version_once;
  std::call_once(version_once, [] { elf_version(EV_CURRENT); });

  const byte_view ident = file.sub(0, EI_NIDENT, "the ELF header");
  const uint8_t elf_class = ident.u8(EI_CLASS, "the ELF header");
  if (elf_class != ELFCLASS32 && elf_class != ELFCLASS64)
    throw bad_file_error("corrupted ELF header: unknown class");
  if (ident.u8(EI_DATA, "the ELF header") != ELFDATA2LSB) throw bad_file_error("unsupported architecture: big-endian ELF");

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
    const uint16_t machine = file.u16(18, "ELF header");
    if (machine == EM_X86_64 || machine == EM_386) {
      if (shoff != 0 && !file.contains(shoff, uint64_t{shentsize} * (shnum ? shnum : 1)))
        outside_the_file("the section header table");
      if (phoff != 0 && !file.contains(phoff, uint64_t{phentsize} * phnum))
        outside_the_file("the program header table");
    }
  }

  elf_handle h;
  h.elf = elf_memory(reinterpret_cast<char *>(const_cast<uint8_t *>(file.data)), file.size);
  if (!h.elf || elf_kind(h.elf) != ELF_K_ELF) throw bad_file_error("corrupted ELF file");
  GElf_Ehdr eh;
  if (!gelf_getehdr(h.elf, &eh)) throw bad_file_error("truncated or corrupted ELF header");

  if (eh.e_machine != EM_X86_64 && eh.e_machine != EM_386) {
    const char *name = machine_name(eh.e_machine);
    char buf[64];
    if (!name) {
      std::snprintf(buf, sizeof buf, "ELF machine %u", unsigned{eh.e_machine});
      name = buf;
    }
    throw bad_file_error(std::string("unsupported architecture: ") + name + " (only x86 and x86-64)");
  }
  out.is_64bit = eh.e_machine == EM_X86_64;
  out.format = elf_class == ELFCLASS64 ? "ELF64" : "ELF32";
  out.immediates_are_addresses = eh.e_type != ET_DYN;

  size_t shnum = 0, shstrndx = 0;
  if (elf_getshdrnum(h.elf, &shnum) != 0 || elf_getshdrstrndx(h.elf, &shstrndx) != 0)
    throw bad_file_error("corrupted ELF section header table");
  if (shnum == 0) throw bad_file_error("no section headers (nothing to map)");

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
  std::vector<Elf_Scn *> relocation_sections;
  std::vector<plt_section> plts;
  byte_view eh_frame;
  uint64_t eh_frame_address = 0;
  std::optional<byte_view> go_table;
  uint64_t text_address = 0;
  bool have_base = false;
  uint64_t got_plt = 0;
  dynamic_facts dynamic;
  std::vector<GElf_Shdr> relocation_tables;
  // Rust's own marks: the section of a Rust library's metadata, its
  // standard library's source paths in panic messages (/rustc/HASH/library
  // or a distribution's own root), its panic symbols.
  bool rust_marks = false;

  Elf_Scn *scn = nullptr;
  for (size_t guard = 0; guard < shnum && (scn = elf_nextscn(h.elf, scn)) != nullptr; ++guard) {
    GElf_Shdr sh;
    if (!gelf_getshdr(scn, &sh)) throw bad_file_error("corrupted ELF section header");
    size_t index = elf_ndxscn(scn);
    if (sh.sh_type == SHT_SYMTAB || sh.sh_type == SHT_DYNSYM)
      symbol_tables.push_back({scn, sh.sh_type == SHT_DYNSYM});
    if ((sh.sh_type == SHT_RELA || sh.sh_type == SHT_REL) && !relocatable) relocation_sections.push_back(scn);
    if (!(sh.sh_flags & SHF_ALLOC) || sh.sh_size == 0) continue;
    // The loader's relocations (.rela.dyn, .rel.dyn, .rela.plt) are allocated; an object's are not.
    if ((sh.sh_type == SHT_RELA || sh.sh_type == SHT_REL) && !relocatable) relocation_tables.push_back(sh);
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
        throw bad_file_error("truncated or corrupted: section " + (s.name.empty() ? std::string("?") : s.name) +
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
        (s.name == ".plt" || s.name == ".plt.sec" || s.name == ".plt.got"))
      plts.push_back({s.name, s.address, file.sub(s.file_offset, s.file_size, s.name.c_str()), sh.sh_entsize});
    // An internally linked PIE puts it in .data.rel.ro.gopclntab.
    if (s.file_size > 0 && s.name.size() >= 10 && s.name.compare(s.name.size() - 10, 10, ".gopclntab") == 0)
      go_table = file.sub(s.file_offset, s.file_size, ".gopclntab");
    if (!relocatable && s.name == ".got.plt" && got_plt == 0) got_plt = s.address;
    if (!relocatable && sh.sh_type == SHT_DYNAMIC && s.file_size > 0)
      dynamic = dynamic_of(file.sub(s.file_offset, s.file_size, ".dynamic"), elf_class == ELFCLASS64);
    out.sections.push_back(std::move(s));
  }
  if (out.sections.empty()) throw bad_file_error("no mapped sections");
  out.got = dynamic.pltgot ? dynamic.pltgot : got_plt;
  if (relocatable) link_relocatable(file, shnum, section_base, layout, out);
  for (const GElf_Shdr &sh : relocation_tables) {
    elf_relocations table;
    table.entries = file.sub(sh.sh_offset, sh.sh_size, "a relocation section");
    table.rela = sh.sh_type == SHT_RELA;
    table.is_64bit = out.is_64bit;
    if (Elf_Scn *linked = sh.sh_link != 0 && sh.sh_link < shnum ? elf_getscn(h.elf, sh.sh_link) : nullptr) {
      GElf_Shdr ls;
      if (gelf_getshdr(linked, &ls) && ls.sh_type == SHT_DYNSYM && ls.sh_type != SHT_NOBITS &&
          file.contains(ls.sh_offset, ls.sh_size))
        table.symbols = file.sub(ls.sh_offset, ls.sh_size, ".dynsym");
    }
    read_elf_relocations(
        table, [&](uint64_t own, unsigned width) { return section_word(file, out.sections, own, width); },
        out.pointers);
  }
  out.pointers.known = eh.e_type == ET_DYN && !relocation_tables.empty();
  out.pointers.finish();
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
  std::exception_ptr frame_failure;
  std::thread frames;
  if (eh_frame.size > 0 && !relocatable)
    frames = std::thread([&] {
      try {
        read_eh_frame(eh_frame, eh_frame_address, out.is_64bit, out.seeds);
      } catch (...) {
        frame_failure = std::current_exception();
      }
    });
  struct join_guard {
    std::thread &t;
    ~join_guard() {
      if (t.joinable()) t.join();
    }
  } frames_guard{frames};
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
    const std::vector<import_slot> slots = import_slots(h.elf, relocation_sections);
    for (const plt_section &plt : plts) plt_stub_seeds(plt, slots, out.is_64bit, out.got, symbol_seeds);
  }
  // _init and _fini: the loader calls them, nothing else does.
  for (uint64_t called : {dynamic.init, dynamic.fini})
    if (called != 0 && !relocatable) symbol_seeds.push_back({called, 0, {}, rank_entry});
  if (go_table && !relocatable) read_go_table(*go_table, text_address, out.is_64bit, symbol_seeds);
  out.go_literals = go_table.has_value();
  out.rust_literals = rust_marks && !out.go_literals;
  if (frames.joinable()) frames.join();
  if (frame_failure) std::rethrow_exception(frame_failure);
  out.seeds.reserve(out.seeds.size() + symbol_seeds.size());
  std::move(symbol_seeds.begin(), symbol_seeds.end(), std::back_inserter(out.seeds));
}

bool recognise_elf(byte_view file) {
  return file.matches(0, "\x7f" "ELF");
}

}  // namespace

const format_reader elf_format = {recognise_elf, load_elf};

}  // namespace tessarin::analysis
