// What an ELF file's loader reads: the segments PT_LOAD maps and, through
// them, the dynamic section's symbols, relocations and start-up functions.
// None of it needs section headers, which the loader never reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.h"

namespace tessarin::analysis {

// One PT_LOAD: memory [address, address + memory_size), the first file_size
// bytes of it from the file at file_offset, the rest zero.
struct elf_segment {
  uint64_t address = 0;
  uint64_t memory_size = 0;
  uint64_t file_offset = 0;
  uint64_t file_size = 0;
  uint32_t flags = 0;  // PF_X, PF_W, PF_R
};

// The file as its PT_LOAD segments lay it out, addressed by the binary's own
// addresses. Only bytes the file holds are read; zero fill reads as absent.
class elf_address_space {
 public:
  elf_address_space() = default;
  // The segments are kept in address order; file parts are assumed checked.
  elf_address_space(byte_view file, std::vector<elf_segment> segments);

  // The length bytes at address, when one segment's file part holds them all.
  std::optional<byte_view> at(uint64_t address, uint64_t length) const;
  // As many bytes from address as one segment's file part holds, at most limit.
  byte_view up_to(uint64_t address, uint64_t limit) const;
  // The segment holding address in memory, or nullptr.
  const elf_segment *segment_at(uint64_t address) const;
  const std::vector<elf_segment> &segments() const { return segments_; }
  byte_view file() const { return file_; }

 private:
  byte_view file_;
  std::vector<elf_segment> segments_;
};

// What the ELF header and the program headers say, which is all the loader reads.
struct elf_program {
  bool is_64bit = false;
  uint16_t type = 0;     // e_type
  uint16_t machine = 0;  // e_machine
  uint64_t entry = 0;
  std::vector<elf_segment> loads;          // PT_LOAD, in the file's order
  uint64_t dynamic = 0, dynamic_size = 0;  // PT_DYNAMIC, when there is one
  uint64_t eh_frame_hdr = 0, eh_frame_hdr_size = 0;  // PT_GNU_EH_FRAME
};

// Throws bad_file_error when the headers lie outside the file or a loaded
// segment's file part does: the loader would refuse such a file too. A file
// with no program headers (an object file) gives no loads.
elf_program read_program_headers(byte_view file);

struct elf_symbol {
  std::string name;
  uint64_t value = 0;
  uint64_t size = 0;
  uint8_t type = 0;  // STT_*
  uint8_t bind = 0;  // STB_*
  uint16_t section = 0;  // st_shndx: SHN_UNDEF for an import
};

// A relocation as both REL and RELA forms give it; for REL the addend is the
// word already at offset (0 when the file does not hold it).
struct elf_relocation {
  uint64_t offset = 0;  // the address it patches
  uint32_t type = 0;    // R_X86_64_* or R_386_*
  uint32_t symbol = 0;  // index into elf_dynamic::symbols; 0 for none
  int64_t addend = 0;
};

struct elf_dynamic {
  bool present = false;  // the file has a PT_DYNAMIC that could be read
  // By index, as relocations name them; [0] is the null symbol.
  std::vector<elf_symbol> symbols;
  // DT_RELA, DT_REL and DT_RELR (the last as relative relocations).
  std::vector<elf_relocation> relocations;
  // DT_JMPREL: the PLT's slots.
  std::vector<elf_relocation> plt_relocations;
  uint64_t init = 0, fini = 0;  // DT_INIT, DT_FINI; 0 when absent
  std::vector<uint64_t> init_array, fini_array;  // their addresses, relocated
  uint64_t pltgot = 0;  // DT_PLTGOT
};

// Reads the dynamic section at [address, address + size) through memory.
// A tag that points at nothing mapped is left out rather than refused, as
// the loader leaves unread what it never needs; every count is bounded by
// the bytes that hold it.
// Without relative relocations, only those that name a symbol are kept, and
// the relative ones of the init and fini arrays: a large library has
// hundreds of thousands of them, which a reader that names things does not
// need. DT_RELR's are kept either way: few files have them, and no
// relocation section of the usual kinds gives them. The arrays hold the
// addresses after their relocations either way.
elf_dynamic read_elf_dynamic(const elf_address_space &memory, uint64_t address, uint64_t size, bool is_64bit,
                             bool relative_relocations = true);

// A PLT stub and the import its slot is bound to.
struct plt_stub {
  uint64_t address = 0;
  uint64_t size = 0;
  std::string name;  // the import's name, without "@plt"
};

// The stubs in the executable segments that jump through a slot DT_JMPREL
// (or, for .plt.got's, a GLOB_DAT relocation) binds: the
// `jmp *slot` forms of x86 and x86-64 PLTs, with or without endbr and bnd.
// where: the [start, end) ranges that hold them (the .plt sections), when
// known; otherwise they are looked for where the PLT's slots point and
// linkers put it. By address.
std::vector<plt_stub> find_plt_stubs(const elf_address_space &memory, const elf_dynamic &dynamic, bool is_64bit,
                                     const std::vector<std::pair<uint64_t, uint64_t>> &where = {});

}  // namespace tessarin::analysis
