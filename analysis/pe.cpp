// PE32 and PE32+: the headers, the section table, the exports, the COFF
// symbols, .pdata and a mingw .eh_frame, every read checked against the file.
#include <algorithm>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <cstdio>
#include <optional>
#include <string_view>

#include "analysis/eh_frame.h"
#include "analysis/flow.h"
#include "analysis/go_table.h"
#include "analysis/image.h"
#include "analysis/packers.h"

namespace tessarin::analysis {
namespace {

constexpr uint32_t scn_cnt_code = 0x00000020;
constexpr uint32_t scn_mem_discardable = 0x02000000;
constexpr uint32_t scn_mem_execute = 0x20000000;
constexpr uint32_t scn_mem_write = 0x80000000;
constexpr uint16_t machine_i386 = 0x14C;
constexpr uint16_t machine_amd64 = 0x8664;
constexpr uint16_t machine_arm64 = 0xAA64;
constexpr uint16_t machine_armnt = 0x1C4;  // Windows on 32-bit ARM: Thumb-2 only
constexpr size_t max_name = 4096;
constexpr size_t max_section_name = 64;
constexpr size_t runtime_function_size = 12;
constexpr uint32_t max_exports = 0x10000;  // ordinals are 16-bit
constexpr uint64_t max_import_descriptors = 4096;

const char *machine_name(uint16_t m) {
  switch (m) {
    case 0x1C0: case 0x1C2: case 0x1C4: return "ARM";
    case 0xAA64: return "ARM64";
    case 0x200: return "IA-64";
    case 0x166: case 0x169: return "MIPS";
    case 0x1F0: case 0x1F1: return "PowerPC";
    case 0xEBC: return "EFI byte code";
    case 0x5064: return "RISC-V";
    default: return nullptr;
  }
}

bool recognise_pe(byte_view file) {
  using namespace std::string_view_literals;
  if (file.size < 0x40 || !file.matches(0, "MZ")) return false;
  return file.matches(file.u32(0x3C, "e_lfanew"), "PE\0\0"sv);
}

// A section as the loader maps it: raw data from the rounded-down raw
// address, as much of it as the rounded raw size and the memory size allow
// and the file holds; zero after that.
struct raw_section {
  uint32_t virtual_address = 0, virtual_size = 0, raw_pointer = 0, raw_size = 0, characteristics = 0;
  uint64_t memory = 0;    // the bytes it occupies in the image
  uint64_t in_file = 0;   // how many of them the file holds, from raw_pointer
  uint64_t stored() const { return in_file; }
};

// The image as the loader maps it, read by RVA: the headers, then the
// sections. Bytes past what the file holds read as zeros.
class rva_reader {
 public:
  rva_reader(byte_view file, std::vector<raw_section> regions) : file_(file), regions_(std::move(regions)) {
    std::stable_sort(regions_.begin(), regions_.end(),
                     [](const raw_section &a, const raw_section &b) { return a.virtual_address < b.virtual_address; });
  }

  // The length bytes at rva, when one region of the image holds them all.
  // Zero fill is read as zeros only for a small read (a table's entry, which
  // they end): a large table there would cost memory the file never gave.
  std::optional<byte_view> at(uint64_t rva, uint64_t length) const {
    const raw_section *r = region(rva);
    if (!r) return std::nullopt;
    const uint64_t into = rva - r->virtual_address;
    if (length > r->memory - into) return std::nullopt;
    if (length <= r->in_file - std::min(into, r->in_file) && into < r->in_file)
      return file_.sub(r->raw_pointer + into, length, "a section's data");
    if (length == 0) return byte_view{file_.data, 0};
    if (length > sizeof zeros_) return std::nullopt;
    if (into >= r->in_file) return byte_view{zeros_, length};
    // Partly zero fill: a copy that lives as long as the reader.
    std::vector<uint8_t> &copy = copies_.emplace_back(static_cast<size_t>(length), 0);
    std::memcpy(copy.data(), file_.data + r->raw_pointer + into, static_cast<size_t>(r->in_file - into));
    return byte_view{copy.data(), length};
  }

  // What the file holds of the length bytes at rva: the part before the
  // zero fill, possibly empty.
  byte_view stored(uint64_t rva, uint64_t length) const {
    const raw_section *r = region(rva);
    if (!r || rva - r->virtual_address >= r->in_file) return {};
    const uint64_t into = rva - r->virtual_address;
    return file_.sub(r->raw_pointer + into, std::min(length, r->in_file - into), "a section's data");
  }

  // The NUL-terminated text at rva, at most limit bytes; empty when unmapped.
  std::string_view text(uint64_t rva, uint64_t limit = max_name) const {
    const raw_section *r = region(rva);
    if (!r) return {};
    const uint64_t into = rva - r->virtual_address;
    if (into >= r->in_file) return {};  // zero fill: an empty text
    return file_.sub(r->raw_pointer + into, std::min(r->in_file - into, limit), "a section's data").c_string();
  }

 private:
  const raw_section *region(uint64_t rva) const {
    auto it = std::upper_bound(regions_.begin(), regions_.end(), rva,
                               [](uint64_t a, const raw_section &r) { return a < r.virtual_address; });
    if (it == regions_.begin()) return nullptr;
    --it;
    return rva - it->virtual_address < it->memory ? &*it : nullptr;
  }

  byte_view file_;
  std::vector<raw_section> regions_;
  mutable std::deque<std::vector<uint8_t>> copies_;
  static constexpr uint8_t zeros_[4096] = {};
};

// A name longer than eight characters is "/N": N is its offset in the COFF
// string table.
std::string section_name(byte_view field, byte_view string_table) {
  std::string name(field.c_string());
  if (name.size() < 2 || name[0] != '/' || name.find_first_not_of("0123456789", 1) != std::string::npos)
    return name;
  uint64_t at = 0;
  for (size_t i = 1; i < name.size(); ++i) at = at * 10 + static_cast<uint64_t>(name[i] - '0');
  if (at < 4 || at >= string_table.size) return name;
  return std::string(
      string_table.sub(at, std::min<uint64_t>(string_table.size - at, max_section_name), "COFF string table")
          .c_string());
}

// Every export that is code of this file: by name, and the ones only an
// ordinal reaches as ordinal_N. Forwarders (RVAs into the directory) name
// another DLL's function.
void read_exports(const rva_reader &rvas, uint32_t dir_rva, uint32_t dir_size, uint64_t image_base,
                  std::vector<function_seed> &seeds) {
  if (dir_rva == 0 || dir_size == 0) return;
  const std::optional<byte_view> dir = rvas.at(dir_rva, 40);
  if (!dir) return;
  const uint32_t ordinal_base = dir->u32(16, "export directory");
  const uint32_t nfunctions = dir->u32(20, "export directory");
  const uint32_t nnames = dir->u32(24, "export directory");
  const uint32_t functions_rva = dir->u32(28, "export directory");
  const uint32_t names_rva = dir->u32(32, "export directory");
  const uint32_t ordinals_rva = dir->u32(36, "export directory");
  if (nfunctions > max_exports || nnames > max_exports)
    throw bad_file_error("corrupted PE: the export directory claims too many entries");
  const std::optional<byte_view> functions = rvas.at(functions_rva, uint64_t{nfunctions} * 4);
  if (!functions) return;
  std::vector<bool> named(nfunctions, false);
  auto add = [&](uint32_t index, std::string name, seed_rank rank) {
    const uint32_t rva = functions->u32(uint64_t{index} * 4, "export address table");
    if (rva == 0 || (rva >= dir_rva && rva - dir_rva < dir_size)) return;
    seeds.push_back({image_base + rva, 0, std::move(name), rank});
  };
  const std::optional<byte_view> names = rvas.at(names_rva, uint64_t{nnames} * 4);
  const std::optional<byte_view> ordinals = rvas.at(ordinals_rva, uint64_t{nnames} * 2);
  if (names && ordinals) {
    for (uint32_t i = 0; i < nnames; ++i) {
      const uint16_t index = ordinals->u16(uint64_t{i} * 2, "export ordinal table");
      if (index >= nfunctions) continue;
      named[index] = true;
      add(index, std::string(rvas.text(names->u32(uint64_t{i} * 4, "export name table"))), rank_dynamic);
    }
  }
  for (uint32_t i = 0; i < nfunctions; ++i)
    if (!named[i]) add(i, "ordinal_" + std::to_string(uint64_t{ordinal_base} + i), rank_ordinal);
}

// What the import table says beyond its slots: whether it holds only the
// few functions a packer's stub needs to load the real imports itself.
struct import_facts {
  uint64_t count = 0;
  bool only_loader_functions = true;
  bool resolves_by_name = false;  // GetProcAddress
};

bool is_loader_function(std::string_view name) {
  for (std::string_view known : {"LoadLibraryA", "LoadLibraryW", "LoadLibraryExA", "LoadLibraryExW", "GetProcAddress",
                                 "GetModuleHandleA", "GetModuleHandleW", "VirtualAlloc", "VirtualFree",
                                 "VirtualProtect", "ExitProcess", "LdrLoadDll", "LdrGetProcedureAddress"})
    if (name == known) return true;
  return false;
}

// The import slots of functions that never return (exit, ExitProcess, ...):
// a call through one ends the caller's flow. tables: each descriptor's
// address and lookup tables, their zero entry included.
//
// Descriptors may share their lookup tables, wholly or from some entry on:
// each entry is read once, and a table that runs into one already read takes
// the rest of its length and its no-return entries from it, so the cost is
// that of the entries, not of descriptors times entries.
void read_imports(const rva_reader &rvas, uint32_t dir_rva, uint64_t image_base, bool plus,
                  std::vector<uint64_t> &slots, std::vector<std::pair<uint64_t, uint64_t>> &tables,
                  import_facts &facts) {
  if (dir_rva == 0) return;
  const uint64_t entry = plus ? 8 : 4;
  struct walk {
    uint64_t start = 0, length = 0;
    std::vector<uint64_t> no_return;  // entry indexes, ascending
  };
  std::vector<walk> walks;
  std::unordered_map<uint64_t, std::pair<uint32_t, uint64_t>> read;  // entry's RVA -> walk, index
  uint64_t slot_budget = 1 << 16;
  for (uint64_t d = 0; d < max_import_descriptors; ++d) {
    const std::optional<byte_view> desc = rvas.at(dir_rva + d * 20, 20);
    if (!desc) return;
    const uint32_t lookup = desc->u32(0, "import descriptor");
    const uint32_t name = desc->u32(12, "import descriptor");
    const uint32_t first_thunk = desc->u32(16, "import descriptor");
    if (name == 0 && first_thunk == 0) return;
    const uint32_t names = lookup != 0 ? lookup : first_thunk;
    walk own{names, 0, {}};
    uint64_t i = 0;
    for (; i < max_exports; ++i) {
      const uint64_t at = names + i * entry;
      if (auto seen = read.find(at); seen != read.end()) {
        // The rest is a table already read.
        const walk &w = walks[seen->second.first];
        const uint64_t from = seen->second.second;
        for (auto it = std::lower_bound(w.no_return.begin(), w.no_return.end(), from); it != w.no_return.end(); ++it)
          if (i + (*it - from) < max_exports) own.no_return.push_back(i + (*it - from));
        i = std::min<uint64_t>(i + (w.length - from), max_exports);
        break;
      }
      const std::optional<byte_view> thunk = rvas.at(at, entry);
      if (!thunk) break;
      const uint64_t value = plus ? thunk->u64(0, "import lookup table") : thunk->u32(0, "import lookup table");
      if (value == 0) break;
      read.emplace(at, std::make_pair(static_cast<uint32_t>(walks.size()), i));
      ++facts.count;
      const bool by_ordinal = (value >> (plus ? 63 : 31)) != 0;
      if (by_ordinal) {
        facts.only_loader_functions = false;
        continue;
      }
      // No name that never returns is this long; the loader functions neither.
      const std::string_view import = rvas.text((value & 0x7FFFFFFF) + 2, 256);
      if (is_no_return_name(import)) own.no_return.push_back(i);
      if (!is_loader_function(import)) facts.only_loader_functions = false;
      if (import == "GetProcAddress") facts.resolves_by_name = true;
    }
    own.length = i;
    for (uint64_t k : own.no_return) {
      if (slot_budget == 0) break;
      --slot_budget;
      slots.push_back(image_base + first_thunk + k * entry);
    }
    const uint64_t bytes = (i + 1) * entry;
    for (uint32_t table : {first_thunk, lookup})
      if (table != 0) tables.emplace_back(image_base + table, image_base + table + bytes);
    walks.push_back(std::move(own));
  }
}

// mingw's pseudo-relocation labels: __fu<N>_<import>, marking the operand of
// an instruction that reads an import, never the start of one.
bool is_fixup_label(std::string_view name, uint16_t type, uint8_t storage) {
  return storage == 2 && type == 0 && name.size() > 4 && name.compare(0, 4, "__fu") == 0 &&
         name[4] >= '0' && name[4] <= '9';
}

void read_coff_symbols(byte_view file, uint32_t symtab, uint32_t nsymbols, byte_view string_table,
                       const std::vector<raw_section> &raw, const std::vector<bool> &executable,
                       uint64_t image_base, std::vector<function_seed> &seeds) {
  byte_cursor in(file.sub(symtab, uint64_t{nsymbols} * 18, "COFF symbol table"));
  for (uint64_t i = 0; i < nsymbols; ++i) {
    const byte_view short_name = in.take(8, "COFF symbol");
    const uint32_t value = in.u32("COFF symbol");
    const int16_t section = static_cast<int16_t>(in.u16("COFF symbol"));
    const uint16_t type = in.u16("COFF symbol");
    const uint8_t storage = in.u8("COFF symbol");
    const uint8_t aux = in.u8("COFF symbol");
    // Auxiliary records follow their symbol; a count past the table's end ends it.
    const uint64_t skipped = std::min<uint64_t>(aux, nsymbols - i - 1);
    in.skip(skipped * 18, "COFF symbol");
    i += aux;
    if (section <= 0 || static_cast<size_t>(section) > raw.size() || !executable[static_cast<size_t>(section - 1)])
      continue;
    // Functions (complex type 0x20) and external labels in code; not section or file records.
    const bool function = (type & 0x30) == 0x20;
    if (!function && storage != 2) continue;
    std::string_view name;
    if (short_name.u32(0, "COFF symbol") == 0) {
      const uint64_t at = short_name.u32(4, "COFF symbol");
      if (at < 4 || at >= string_table.size) continue;
      name = string_table.sub(at, std::min<uint64_t>(string_table.size - at, max_name), "COFF string table").c_string();
    } else {
      name = short_name.c_string();
    }
    if (name.empty() || name[0] == '.' || is_fixup_label(name, type, storage)) continue;
    uint64_t address = image_base + raw[static_cast<size_t>(section - 1)].virtual_address + value;
    seeds.push_back({address, 0, std::string(name), storage == 2 ? rank_symbol : rank_local_symbol});
  }
}

// Sections whose contents the format or the toolchain lays down (unwind
// entries, the export, import and resource directories, TLS and the C
// runtime's tables): never where Go puts its function table.
bool holds_format_tables(std::string_view name) {
  for (std::string_view known : {".eh_frame", ".edata", ".idata", ".rsrc", ".pdata", ".tls", ".CRT"})
    if (name == known) return true;
  return false;
}

// A Go program's function table: in its data, found by its header, as Go
// names no section for it in a PE file. The runtime reads it, so it lies in
// a section that stays mapped: debug info, often most of the file, is not
// searched, nor are the sections of format tables. True when there is one.
bool read_go_functions(byte_view file, const std::vector<raw_section> &raw, const std::vector<bool> &executable,
                       const std::vector<bool> &format_tables, uint64_t image_base, bool plus,
                       std::vector<function_seed> &seeds) {
  uint64_t text = 0;
  for (size_t i = 0; i < raw.size() && text == 0; ++i)
    if (executable[i]) text = image_base + raw[i].virtual_address;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (executable[i] || format_tables[i] || raw[i].stored() == 0 || (raw[i].characteristics & scn_mem_discardable))
      continue;
    const byte_view data = file.sub(raw[i].raw_pointer, raw[i].stored(), "a section's data");
    if (const std::optional<uint64_t> at = find_go_table(data, text, plus)) {
      read_go_table(data.sub(*at, data.size - *at, "the Go function table"), text, plus, seeds);
      return true;
    }
  }
  return false;
}

// ARM64 .pdata: begin and unwind word, one record per function. The word's
// low two bits say whether it packs the unwind data itself (the function's
// length in words in bits 2-12) or is the RVA of an .xdata record (the
// length in words in its first word's bits 0-17).
void read_arm64_pdata(const rva_reader &rvas, uint64_t rva, uint64_t size, uint64_t image_base,
                      std::vector<function_seed> &seeds) {
  constexpr uint64_t record = 8;
  const std::optional<byte_view> pdata = size >= record ? rvas.at(rva, size / record * record) : std::nullopt;
  if (!pdata) return;
  byte_cursor in(*pdata);
  while (!in.empty()) {
    const uint32_t begin = in.u32(".pdata");
    const uint32_t unwind = in.u32(".pdata");
    uint64_t words = 0;
    if ((unwind & 3) != 0) {
      words = unwind >> 2 & 0x7FF;
    } else if (const std::optional<byte_view> xdata = rvas.at(unwind, 4)) {
      words = xdata->u32(0, ".xdata") & 0x3FFFF;
    }
    if (begin == 0 || words == 0) continue;
    seeds.push_back({image_base + begin, words * 4, {}, rank_unwind});
  }
}

uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }
bool power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

void load_pe(byte_view file, image &out) {
  const uint64_t pe = file.u32(0x3C, "e_lfanew");
  const uint64_t coff = pe + 4;
  const uint16_t machine = file.u16(coff, "COFF header");
  const uint16_t nsections = file.u16(coff + 2, "COFF header");
  const uint32_t symtab = file.u32(coff + 8, "COFF header");
  const uint32_t nsymbols = file.u32(coff + 12, "COFF header");
  const uint16_t optional_size = file.u16(coff + 16, "COFF header");
  if (machine != machine_i386 && machine != machine_amd64 && machine != machine_arm64 && machine != machine_armnt) {
    const char *name = machine_name(machine);
    char buf[48];
    if (!name) {
      std::snprintf(buf, sizeof buf, "PE machine 0x%X", unsigned{machine});
      name = buf;
    }
    throw bad_file_error(std::string("unsupported architecture: ") + name + " (only x86, x86-64, ARM64 and ARM)");
  }
  const uint64_t optional = coff + 20;
  // The loader reads the optional header's fields where they are, whatever
  // SizeOfOptionalHeader says, and a tiny file may end inside them: what
  // lies past the file reads as zero.
  std::vector<uint8_t> header_bytes(256, 0);
  if (optional < file.size)
    std::memcpy(header_bytes.data(), file.data + optional,
                static_cast<size_t>(std::min<uint64_t>(file.size - optional, header_bytes.size())));
  const byte_view header{header_bytes.data(), header_bytes.size()};
  const uint16_t magic = header.u16(0, "optional header");
  const bool plus = magic == 0x20B;
  if (magic != 0x10B && !plus) throw bad_file_error("corrupted PE: unknown optional header magic");
  if (plus != (machine == machine_amd64 || machine == machine_arm64))
    throw bad_file_error("corrupted PE: optional header does not match the machine");
  const uint32_t entry_rva = header.u32(16, "optional header");
  const uint64_t image_base = plus ? header.u64(24, "optional header") : header.u32(28, "optional header");
  uint64_t section_alignment = header.u32(32, "optional header");
  uint64_t file_alignment = header.u32(36, "optional header");
  const uint64_t size_of_image = header.u32(56, "optional header");
  const uint64_t size_of_headers = header.u32(60, "optional header");
  const uint32_t ndirs = std::min<uint32_t>(header.u32(plus ? 108 : 92, "optional header"), 16);
  const uint64_t dirs = plus ? 112 : 96;
  if (!power_of_two(section_alignment)) section_alignment = 0x1000;
  if (!power_of_two(file_alignment)) file_alignment = 0x200;
  // Below a page, the loader maps the file as it is: raw addresses are RVAs.
  const bool flat = section_alignment < 0x1000;
  // Data directory d: its RVA and size.
  auto directory = [&](uint64_t d) -> std::pair<uint32_t, uint32_t> {
    if (d >= ndirs) return {0, 0};
    return {header.u32(dirs + d * 8, "data directory"), header.u32(dirs + d * 8 + 4, "data directory")};
  };
  // The section table follows the optional header's declared size, even
  // when that puts it inside the optional header.
  const byte_view table = file.sub(optional + optional_size, uint64_t{nsections} * 40, "section table");
  std::vector<raw_section> raw(nsections);
  for (size_t i = 0; i < nsections; ++i) {
    byte_cursor in(table.sub(i * 40, 40, "section"));
    in.skip(8, "section");  // the name, read below
    raw_section &r = raw[i];
    r.virtual_size = in.u32("section");
    r.virtual_address = in.u32("section");
    r.raw_size = in.u32("section");
    r.raw_pointer = in.u32("section");
    in.skip(12, "section");  // relocations and line numbers
    r.characteristics = in.u32("section");
    // Rounded as the loader rounds: the raw address down to 512 bytes, the
    // raw size up to the file alignment, no more than the memory it fills.
    if (!flat) r.raw_pointer &= ~uint32_t{0x1FF};
    r.memory = r.virtual_size != 0 ? r.virtual_size : r.raw_size;
    const uint64_t raw_bytes = std::min<uint64_t>(align_up(r.raw_size, file_alignment),
                                                  align_up(r.memory, section_alignment));
    r.in_file = r.raw_pointer < file.size ? std::min<uint64_t>(raw_bytes, file.size - r.raw_pointer) : 0;
    if (r.raw_size == 0) r.in_file = 0;
  }
  // The headers are the image's first page; with no sections, they are all of it.
  raw_section headers;
  headers.memory = nsections == 0 ? std::max(size_of_image, std::min(size_of_headers, file.size))
                                  : align_up(std::max<uint64_t>(size_of_headers, 1), section_alignment);
  // Never over a section: a bogus SizeOfHeaders must not hide the sections.
  for (const raw_section &r : raw)
    if (r.memory != 0 && r.virtual_address != 0) headers.memory = std::min<uint64_t>(headers.memory, r.virtual_address);
  headers.in_file = std::min(headers.memory, file.size);
  headers.characteristics = scn_mem_execute;
  const bool coff_symbols = symtab != 0 && nsymbols != 0 && nsymbols <= 0x1000000 &&
                            file.contains(symtab, uint64_t{nsymbols} * 18 + 4) &&
                            file.contains(uint64_t{symtab} + uint64_t{nsymbols} * 18,
                                          file.u32(uint64_t{symtab} + uint64_t{nsymbols} * 18, "COFF string table"));
  // The loader never reads the COFF symbols: a table outside the file is
  // passed over, not refused.
  byte_view string_table{};
  if (coff_symbols) {
    const uint64_t strings = uint64_t{symtab} + uint64_t{nsymbols} * 18;
    string_table = file.sub(strings, file.u32(strings, "COFF string table"), "COFF string table");
  } else if (symtab != 0 && file.contains(symtab, 4) && file.contains(symtab, file.u32(symtab, "COFF string table"))) {
    // strip keeps the string table for the long section names; an old
    // pointer left behind with no symbols is no error.
    string_table = file.sub(symtab, file.u32(symtab, "COFF string table"), "COFF string table");
  }

  out.machine = machine == machine_arm64   ? arch::arm64
                : machine == machine_armnt ? arch::thumb
                : plus                     ? arch::x86_64
                                           : arch::x86;
  out.format = plus ? "PE32+" : "PE32";
  out.image_base = image_base;
  out.preferred_bias = image_base;  // rebased, the image sits at its RVAs

  std::vector<bool> executable(nsections, false), format_tables(nsections, false);
  std::optional<size_t> eh_frame;
  bool upx = has_upx_mark(file), entry_written = false, entry_in_section = false;
  for (size_t i = 0; i < nsections; ++i) {
    const raw_section &r = raw[i];
    const bool exec = (r.characteristics & (scn_mem_execute | scn_cnt_code)) != 0;
    executable[i] = exec;
    std::string name = section_name(table.sub(i * 40, 8, "section"), string_table);
    if (name.rfind("UPX", 0) == 0 || name.rfind(".UPX", 0) == 0) upx = true;
    if (entry_rva >= r.virtual_address && entry_rva - r.virtual_address < r.memory) {
      entry_in_section = true;
      entry_written = exec && (r.characteristics & scn_mem_write);
    }
    if (name == ".eh_frame" && !exec && r.stored() != 0 && !eh_frame) eh_frame = i;
    format_tables[i] = holds_format_tables(name);
    const uint64_t size = r.memory;
    if ((r.characteristics & scn_mem_discardable) && !exec) continue;  // .reloc, debug info
    if (size == 0) continue;
    image_section s;
    s.name = std::move(name);
    s.address = image_base + r.virtual_address;
    s.size = size;
    s.executable = exec;
    s.file_offset = r.raw_pointer;
    s.file_size = std::min(r.in_file, size);
    if (s.file_size == 0) s.file_offset = 0;
    out.sections.push_back(std::move(s));
  }
  // Code in the headers: a tiny file, or one whose entry point is there.
  if (nsections == 0 || (!entry_in_section && entry_rva != 0 && entry_rva < headers.memory)) {
    image_section s;
    s.name = "HEADER";
    s.address = image_base;
    s.size = headers.memory;
    s.executable = true;
    s.file_size = headers.in_file;
    out.sections.push_back(std::move(s));
  }
  if (out.sections.empty()) throw bad_file_error("no mapped sections");

  std::vector<raw_section> regions = raw;
  regions.push_back(headers);
  const rva_reader rvas(file, std::move(regions));
  // A .NET assembly's code is CIL, which is not decoded here: one made of
  // CIL alone has nothing to show, a mixed one only its native part.
  if (const auto [clr_rva, clr_size] = directory(14); clr_rva != 0 && clr_size != 0) {
    static const char line[] = "a .NET assembly: its code is CIL; only native code is analysed";
    const std::optional<byte_view> clr = rvas.at(clr_rva, 20);
    if (!clr || (clr->u32(16, "the CLR header") & 1) != 0) throw bad_file_error(line);  // COMIMAGE_FLAGS_ILONLY
    out.notes.push_back(line);
  }
  const auto [export_rva, export_size] = directory(0);
  const auto [exception_rva, exception_size] = directory(3);
  // Room for every seed the readers below may add, so that growing never
  // moves the names already read; a large reserve that stays unused is
  // address space, not memory.
  // ARM64's records are of its own shape (read_arm64_pdata), 8 bytes each.
  const byte_view pdata = plus && machine == machine_amd64 ? rvas.stored(exception_rva, exception_size) : byte_view{};
  uint64_t most_seeds = 1 + (coff_symbols ? nsymbols : 0) + pdata.size / runtime_function_size +
                        (machine == machine_arm64 ? exception_size / 8 : 0);
  if (const std::optional<byte_view> dir = export_rva != 0 ? rvas.at(export_rva, 40) : std::nullopt)
    most_seeds += std::min(dir->u32(20, "export directory"), max_exports);
  // An FDE takes 16 bytes at the least.
  if (eh_frame) most_seeds += raw[*eh_frame].stored() / 16;
  out.seeds.reserve(static_cast<size_t>(most_seeds));
  read_exports(rvas, export_rva, export_size, image_base, out.seeds);
  import_facts imports;
  read_imports(rvas, directory(1).first, image_base, plus, out.no_return_slots, out.address_tables, imports);
  if (upx)
    out.notes.push_back(upx_note);
  else if (entry_written)
    out.notes.push_back(written_entry_note);
  else if (imports.count > 0 && imports.count <= 16 && imports.only_loader_functions && imports.resolves_by_name)
    out.notes.push_back(loader_imports_note);
  if (const auto [iat_rva, iat_size] = directory(12); iat_rva != 0 && iat_size != 0)
    out.address_tables.emplace_back(image_base + iat_rva, image_base + iat_rva + iat_size);
  if (coff_symbols)
    read_coff_symbols(file, symtab, nsymbols, string_table, raw, executable, image_base, out.seeds);
  if (entry_rva != 0) out.seeds.push_back({image_base + entry_rva, 0, {}, rank_entry});
  constexpr uint16_t relocs_stripped = 0x0001;
  if (const auto [reloc_rva, reloc_size] = directory(5);
      reloc_rva != 0 && reloc_size != 0 && !(file.u16(coff + 18, "COFF header") & relocs_stripped)) {
    if (const std::optional<byte_view> dir = rvas.at(reloc_rva, reloc_size)) {
      read_pe_base_relocations(*dir, image_base, [&](uint64_t own, unsigned width) -> std::optional<uint64_t> {
        const std::optional<byte_view> w = own >= image_base ? rvas.at(own - image_base, width) : std::nullopt;
        if (!w) return std::nullopt;
        return width == 8 ? w->u64(0, "a relocated word") : uint64_t{w->u32(0, "a relocated word")};
      }, out.pointers);
      out.pointers.known = true;
      out.pointers.finish();
    }
  }

  // .pdata: begin, end, unwind info, one record per function (x64 only);
  // in zero fill, records of zeros, which say nothing.
  {
    byte_cursor in(pdata.sub(0, pdata.size / runtime_function_size * runtime_function_size, ".pdata"));
    while (!in.empty()) {
      const uint32_t begin = in.u32(".pdata");
      const uint32_t end = in.u32(".pdata");
      in.skip(4, ".pdata");  // the unwind information
      if (begin == 0 || end <= begin) continue;
      out.seeds.push_back({image_base + begin, uint64_t{end} - begin, {}, rank_unwind});
    }
  }
  if (machine == machine_arm64) read_arm64_pdata(rvas, exception_rva, exception_size, image_base, out.seeds);
  // Thumb code's addresses carry bit 0 (the entry point, exports, function pointers).
  if (machine == machine_armnt) {
    for (function_seed &seed : out.seeds) seed.address &= ~uint64_t{1};
    for (pointer_slot &slot : out.pointers.slots) slot.target &= ~uint64_t{1};
  }
  out.go_literals = read_go_functions(file, raw, executable, format_tables, image_base, plus, out.seeds);
  if (eh_frame) {
    const raw_section &r = raw[*eh_frame];
    read_eh_frame(file.sub(r.raw_pointer, r.stored(), ".eh_frame"), image_base + r.virtual_address, plus,
                  out.seeds);
  }

}

}  // namespace

const format_reader pe_format = {recognise_pe, load_pe};

}  // namespace tessarin::analysis
