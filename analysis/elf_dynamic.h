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

#include "analysis/plt.h"
#include "analysis/pointer_slots.h"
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

// What a relocation puts in its word, whatever number the processor gives it.
enum class relocation_kind : uint8_t {
  other,      // TLS, copies, nothing: no address of the image
  absolute,   // a symbol's address plus the addend
  relative,   // the load base plus the addend
  irelative,  // what the resolver at the base plus the addend returns
  glob_dat,   // a GOT entry bound to a symbol
  jump_slot,  // a PLT's slot bound to a symbol
};
relocation_kind relocation_kind_of(uint16_t machine, uint32_t type);

// A relocation as both REL and RELA forms give it; for REL the addend is the
// word already at offset (0 when the file does not hold it).
struct elf_relocation {
  uint64_t offset = 0;  // the address it patches
  uint32_t type = 0;    // the processor's R_* number; 0 for DT_RELR's
  uint32_t symbol = 0;  // index into elf_dynamic::symbols; 0 for none
  int64_t addend = 0;
  relocation_kind kind = relocation_kind::other;
};

// The linked file's relocations, read once: from the dynamic section (the
// loader's view, with or without section headers), else from the allocated
// relocation sections. The image's pointer slots, the PLT's names and the
// GOT's values all come from here.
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
// the bytes that hold it. The arrays hold the addresses after their
// relocations.
elf_dynamic read_elf_dynamic(const elf_address_space &memory, uint64_t address, uint64_t size, bool is_64bit,
                             uint16_t machine);

// One allocated SHT_RELA or SHT_REL section of a file without a dynamic
// section (a static program's IFUNC slots).
struct elf_relocation_section {
  byte_view entries;
  bool rela = true;
  bool plt = false;  // .rela.plt, .rel.plt: the PLT's slots
};
// Fills out's relocations and symbols from the sections; symbols and names:
// the .dynsym they link and its string table, empty when none.
void read_relocation_sections(const elf_address_space &memory, const std::vector<elf_relocation_section> &sections,
                              byte_view symbols, byte_view names, bool is_64bit, uint16_t machine, elf_dynamic &out);

// The words the relocations fill with an address of the image, with that
// address once loaded at the preferred base: absolute ones (a defined
// symbol plus the addend), relative ones and resolvers.
void add_pointer_slots(const elf_dynamic &dynamic, bool is_64bit, pointer_slots &out);

// The GOT entries the loader binds to a symbol the file itself defines,
// with its address: code that loads one takes that address.
std::vector<pointer_slot> bound_to_own_symbols(const elf_dynamic &dynamic, bool is_64bit);

// Where the GOT is without section headers: [first, last + 1 word) of the
// entries GLOB_DAT relocations bind, widened over the relocated words
// either side; empty when there are none. pointers: finished.
std::pair<uint64_t, uint64_t> got_span(const elf_dynamic &dynamic, const pointer_slots &pointers, bool is_64bit);

// The slots PLT stubs jump through, named for what the loader binds them
// to (jump slots, GLOB_DAT entries for .plt.got's stubs), an IFUNC's for its
// resolver as objdump names it ("*ABS*+0x9ec70"). Sorted by slot.
std::vector<import_slot> import_slots(const elf_dynamic &dynamic, bool is_64bit);

// Where to look for PLT stubs without section headers: around what the
// lazy slots first hold (an address in .plt, which .plt.got and .plt.sec
// adjoin); else the ends of the code, where linkers put the PLT. Never the
// whole code: its pages would all be read for a few stubs. By address, not
// overlapping.
std::vector<plt_range> plt_search_ranges(const elf_address_space &memory, const elf_dynamic &dynamic, bool is_64bit);

}  // namespace tessarin::analysis
