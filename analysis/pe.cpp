// PE32 and PE32+ through LIEF, once the headers it walks have been checked
// against the file here: LIEF 0.9 trusts them.
#include <LIEF/PE.hpp>
#include <LIEF/logging.hpp>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "analysis/image.h"

namespace tessarin::analysis {
namespace {

constexpr uint32_t scn_cnt_code = 0x00000020;
constexpr uint32_t scn_mem_discardable = 0x02000000;
constexpr uint32_t scn_mem_execute = 0x20000000;
constexpr uint16_t machine_i386 = 0x14C;
constexpr uint16_t machine_amd64 = 0x8664;
constexpr size_t max_sections = 96;  // the Windows loader's own limit
constexpr size_t max_name = 4096;
constexpr size_t runtime_function_size = 12;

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

struct raw_section {
  uint32_t virtual_address, virtual_size, raw_pointer, raw_size, characteristics;
};

void load_pe(byte_view file, image &out) {
  static std::once_flag quiet;
  std::call_once(quiet, [] { LIEF::Logger::disable(); });

  // The headers, checked before LIEF sees them.
  const uint64_t pe = file.u32(0x3C, "e_lfanew");
  const uint64_t coff = pe + 4;
  const uint16_t machine = file.u16(coff, "COFF header");
  const uint16_t nsections = file.u16(coff + 2, "COFF header");
  const uint32_t symtab = file.u32(coff + 8, "COFF header");
  const uint32_t nsymbols = file.u32(coff + 12, "COFF header");
  const uint16_t optional_size = file.u16(coff + 16, "COFF header");
  if (machine != machine_i386 && machine != machine_amd64) {
    const char *name = machine_name(machine);
    char buf[48];
    if (!name) {
      std::snprintf(buf, sizeof buf, "PE machine 0x%X", unsigned{machine});
      name = buf;
    }
    throw bad_file_error(std::string("unsupported architecture: ") + name + " (only x86 and x86-64)");
  }
  const uint64_t optional = coff + 20;
  const uint16_t magic = file.u16(optional, "optional header");
  const bool plus = magic == 0x20B;
  if (magic != 0x10B && !plus) throw bad_file_error("corrupted PE: unknown optional header magic");
  if (plus != (machine == machine_amd64))
    throw bad_file_error("corrupted PE: optional header does not match the machine");
  const uint64_t min_optional = plus ? 112 : 96;
  if (optional_size < min_optional) throw bad_file_error("corrupted PE: optional header too small");
  file.sub(optional, optional_size, "optional header");
  const uint32_t entry_rva = file.u32(optional + 16, "optional header");
  const uint64_t image_base = plus ? file.u64(optional + 24, "optional header")
                                   : file.u32(optional + 28, "optional header");
  const uint32_t ndirs = file.u32(optional + (plus ? 108 : 92), "optional header");
  uint32_t exception_rva = 0, exception_size = 0;
  const uint64_t dirs = optional + (plus ? 112 : 96);
  if (ndirs > 3 && dirs + 4 * 8 <= optional + optional_size) {
    exception_rva = file.u32(dirs + 3 * 8, "data directory");
    exception_size = file.u32(dirs + 3 * 8 + 4, "data directory");
  }
  if (nsections == 0) throw bad_file_error("no mapped sections");
  if (nsections > max_sections) throw bad_file_error("corrupted PE: too many sections");
  const uint64_t table = optional + optional_size;
  file.sub(table, uint64_t{nsections} * 40, "section table");
  std::vector<raw_section> raw(nsections);
  for (size_t i = 0; i < nsections; ++i) {
    byte_cursor in(file.sub(table + i * 40, 40, "section"));
    in.skip(8, "section");  // the name, as LIEF reads it
    raw_section &r = raw[i];
    r.virtual_size = in.u32("section");
    r.virtual_address = in.u32("section");
    r.raw_size = in.u32("section");
    r.raw_pointer = in.u32("section");
    in.skip(12, "section");  // relocations and line numbers
    r.characteristics = in.u32("section");
    uint32_t stored = r.raw_size;
    if (r.virtual_size != 0 && r.virtual_size < stored) stored = r.virtual_size;
    if (stored != 0 && !file.contains(r.raw_pointer, stored)) outside_the_file("a section's data");
  }
  // LIEF reads the COFF symbols and their string table without checking them.
  bool coff_symbols = symtab != 0 && nsymbols != 0;
  if (coff_symbols) {
    uint64_t strings = uint64_t{symtab} + uint64_t{nsymbols} * 18;
    if (nsymbols > 0x1000000 || !file.contains(symtab, uint64_t{nsymbols} * 18 + 4) ||
        !file.contains(strings, file.u32(strings, "COFF string table")))
      outside_the_file("the COFF symbol table");
  }

  std::unique_ptr<LIEF::PE::Binary> bin;
  try {
    // LIEF sees only what it is asked for (section names, the exports):
    // every other directory, the COFF symbols and the contents of sections
    // without the exports are blanked in its copy, which spares both its
    // time and its exposure to whatever else the file holds.
    std::vector<uint8_t> copy(file.data, file.data + file.size);
    uint32_t export_rva = 0;
    if (ndirs > 0 && dirs + 8 <= optional + optional_size) export_rva = file.u32(dirs, "data directory");
    for (uint64_t d = 1; d < ndirs && dirs + (d + 1) * 8 <= optional + optional_size; ++d)
      std::memset(copy.data() + dirs + d * 8, 0, 8);
    std::memset(copy.data() + coff + 8, 0, 8);
    for (size_t i = 0; i < nsections; ++i) {
      const raw_section &r = raw[i];
      uint64_t extent = std::max(r.virtual_size, r.raw_size);
      if (export_rva >= r.virtual_address && export_rva - r.virtual_address < extent) continue;
      std::memset(copy.data() + table + i * 40 + 16, 0, 8);
    }
    bin = LIEF::PE::Parser::parse(copy, "");
  } catch (const std::exception &e) {
    throw bad_file_error(std::string("corrupted PE: ") + e.what());
  }
  if (!bin) throw bad_file_error("corrupted PE file");

  out.is_64bit = plus;
  out.format = plus ? "PE32+" : "PE32";
  out.image_base = image_base;
  out.preferred_bias = image_base;  // rebased, the image sits at its RVAs

  std::vector<std::string> names;
  for (const LIEF::PE::Section &s : bin->sections()) names.push_back(s.name().substr(0, 64));
  std::vector<bool> executable(nsections, false);
  for (size_t i = 0; i < nsections; ++i) {
    const raw_section &r = raw[i];
    bool exec = (r.characteristics & (scn_mem_execute | scn_cnt_code)) != 0;
    executable[i] = exec;
    if ((r.characteristics & scn_mem_discardable) && !exec) continue;  // .reloc, debug info
    uint64_t size = r.virtual_size != 0 ? r.virtual_size : r.raw_size;
    if (size == 0) continue;
    image_section s;
    s.name = i < names.size() ? names[i] : std::string();
    s.address = image_base + r.virtual_address;
    s.size = size;
    s.executable = exec;
    s.file_offset = r.raw_pointer;
    s.file_size = r.raw_size < size ? r.raw_size : size;
    if (s.file_size == 0) s.file_offset = 0;
    out.sections.push_back(std::move(s));
  }
  if (out.sections.empty()) throw bad_file_error("no mapped sections");

  auto file_offset_of = [&](uint64_t rva, uint64_t length, uint64_t &offset) {
    for (const raw_section &r : raw) {
      uint64_t stored = r.virtual_size != 0 && r.virtual_size < r.raw_size ? r.virtual_size : r.raw_size;
      if (rva >= r.virtual_address && rva - r.virtual_address <= stored &&
          length <= stored - (rva - r.virtual_address)) {
        offset = r.raw_pointer + (rva - r.virtual_address);
        return true;
      }
    }
    return false;
  };

  try {
    if (bin->has_exports()) {
      for (const LIEF::PE::ExportEntry &e : bin->get_export().entries()) {
        if (e.is_extern() || e.address() == 0) continue;
        out.seeds.push_back({image_base + e.address(), 0, e.name().substr(0, max_name), rank_dynamic});
      }
    }
  } catch (const std::exception &e) {
    throw bad_file_error(std::string("corrupted PE: ") + e.what());
  }

  // COFF symbols, read here: LIEF 0.9 loses the names stored inline (up to
  // eight characters). The table and its string table were checked above.
  if (coff_symbols) {
    const uint64_t strings = uint64_t{symtab} + uint64_t{nsymbols} * 18;
    const uint64_t strings_size = file.u32(strings, "COFF string table");
    const byte_view string_table = file.sub(strings, strings_size, "COFF string table");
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
      if (section <= 0 || section > nsections || !executable[static_cast<size_t>(section - 1)]) continue;
      // Functions (complex type 0x20) and external labels in code; not section or file records.
      const bool function = (type & 0x30) == 0x20;
      if (!function && storage != 2) continue;
      std::string name;
      if (short_name.u32(0, "COFF symbol") == 0) {
        const uint64_t at = short_name.u32(4, "COFF symbol");
        if (at < 4 || at >= strings_size) continue;
        name = string_table.sub(at, std::min<uint64_t>(strings_size - at, max_name), "COFF string table").c_string();
      } else {
        name = short_name.c_string();
      }
      if (name.empty() || name[0] == '.') continue;
      uint64_t address = image_base + raw[static_cast<size_t>(section - 1)].virtual_address + value;
      out.seeds.push_back({address, 0, std::move(name), storage == 2 ? rank_symbol : rank_local_symbol});
    }
  }

  if (entry_rva != 0) out.seeds.push_back({image_base + entry_rva, 0, {}, rank_entry});

  // .pdata: begin, end, unwind info, one record per function (x64 only).
  uint64_t pdata = 0;
  if (plus && exception_size >= runtime_function_size &&
      file_offset_of(exception_rva, exception_size, pdata)) {
    byte_cursor in(file.sub(pdata, exception_size / runtime_function_size * runtime_function_size, ".pdata"));
    while (!in.empty()) {
      const uint32_t begin = in.u32(".pdata");
      const uint32_t end = in.u32(".pdata");
      in.skip(4, ".pdata");  // the unwind information
      if (begin == 0 || end <= begin) continue;
      out.seeds.push_back({image_base + begin, uint64_t{end} - begin, {}, rank_unwind});
    }
  }
}

}  // namespace

const format_reader pe_format = {"PE", recognise_pe, load_pe};

}  // namespace tessarin::analysis
