// What a binary format reader hands the analysis: the mapped sections, where
// their bytes are in the file, and the functions the container itself names.
// One file per format implements format_reader; analyze tries them in turn.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analysis/arch.h"
#include "analysis/decoder.h"
#include "analysis/pointer_slots.h"
#include "common/bytes.h"

namespace tessarin::analysis {

struct image_section {
  std::string name;
  uint64_t address = 0;      // the binary's own address
  uint64_t size = 0;         // in memory
  uint64_t file_offset = 0;  // the first file_size bytes come from here, the rest are zero
  uint64_t file_size = 0;
  bool executable = false;
};

// How much a seed's name and size are to be trusted; lower wins.
enum seed_rank : uint8_t {
  rank_symbol = 0,       // .symtab global, COFF symbol
  rank_dynamic = 1,      // .dynsym, PE export
  rank_local_symbol = 2,
  rank_go_table = 3,     // a Go binary's own function table: names and sizes
  rank_ordinal = 4,      // a PE export without a name: ordinal_N
  rank_unwind = 5,       // .eh_frame FDE, .pdata: a size, no name
  rank_entry = 6,
};

struct function_seed {
  uint64_t address = 0;
  uint64_t size = 0;  // 0: unknown, found by following the code
  std::string name;   // may be empty
  seed_rank rank = rank_entry;
};

struct image {
  // Set before the reader runs: the slice of a universal file to read, by
  // its architecture's name (x86_64, arm64); empty: the only one.
  std::string slice;
  std::string format;  // "ELF64", "PE32", ...
  arch machine = arch::x86;
  uint64_t image_base = 0;
  // Subtracted from every address when the image does not fit below 4 GiB;
  // zero lets the analysis pick the lowest section's page.
  uint64_t preferred_bias = 0;
  // Position-independent code holds no addresses in immediates.
  bool immediates_are_addresses = true;
  // The GOT's address (.got.plt) that 32-bit position-independent code
  // addresses data from; 0 when the binary has none.
  uint64_t got = 0;
  // The GOTs of a static library's other members, as good as `got` where
  // their own code sets a register to one.
  std::vector<uint64_t> more_gots;
  std::vector<image_section> sections;
  std::vector<function_seed> seeds;
  // Import slots (own addresses) of functions that never return.
  std::vector<uint64_t> no_return_slots;
  // [start, end) own addresses of tables that hold addresses or the loader's
  // offsets (a PE's import address and lookup tables): never text.
  std::vector<std::pair<uint64_t, uint64_t>> address_tables;
  // [start, end) own addresses of the GOT, whose slots a string may be
  // reached through.
  std::vector<std::pair<uint64_t, uint64_t>> got_sections;
  // GOT entries the loader binds to a symbol the binary itself defines,
  // with its address (the relative ones are among the pointer slots).
  std::vector<pointer_slot> bound_slots;
  // A relocatable file's bytes with its relocations applied (and what the
  // reader adds after them, such as import stubs): when not empty, the
  // sections' file offsets refer to these instead of the file's.
  std::vector<uint8_t> linked_bytes;
  // (constant, text) own addresses of constants whose pointer names their
  // text (a Mach-O CFString): code that takes the constant takes the text.
  std::vector<std::pair<uint64_t, uint64_t>> text_pointers;
  // What the container says of itself (a kernel module's .modinfo), kept as
  // properties of the database.
  std::map<std::string, std::string> properties;
  // The binary's literals are a pointer and a length, without a terminator:
  // the code's length beside a reference bounds its string. Go passes them
  // in its own registers, Rust in the C convention's.
  bool go_literals = false;
  bool rust_literals = false;
  // The words its relocations mark as addresses.
  pointer_slots pointers;
  // 32-bit ARM: where the code is ARM, Thumb or data, by own address, in
  // no order (the first at an address wins).
  code_modes modes;
  // What a reader should know of how the file was read: one line each
  // ("packed with UPX: ...", headers that disagree).
  std::vector<std::string> notes;
};

struct format_reader {
  bool (*recognise)(byte_view file);
  // Throws bad_file_error with one line when the file cannot be analysed.
  void (*load)(byte_view file, image &out);
};

extern const format_reader elf_format;
extern const format_reader pe_format;
extern const format_reader archive_format;
extern const format_reader coff_format;
extern const format_reader macho_format;

// A universal Mach-O file's slices (analyze.h), in the file's order; empty
// for any other file and for one whose slices are damaged.
struct universal_slice;
std::vector<universal_slice> universal_slices(byte_view file);

}  // namespace tessarin::analysis
