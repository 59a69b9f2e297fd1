// Writes PE files byte by byte in the shapes the Windows loader accepts and
// compilers never make: headers overlapping each other, a short or empty
// optional header, no sections, sections past the end of the file, 96
// sections, packers' marks, a shared import lookup table. Each 32-bit one
// returns 0 from its entry point, so that Wine can show it runs.
//
//   tiny_pe_writer DIR
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint32_t image_base = 0x400000;
constexpr uint32_t r = 0x40000000, w = 0x80000000, x = 0x20000000, code = 0x20, data = 0x40, uninit = 0x80;

void put(bytes &b, size_t at, const void *v, size_t n) {
  if (b.size() < at + n) b.resize(at + n, 0);
  std::memcpy(b.data() + at, v, n);
}
void put8(bytes &b, size_t at, uint8_t v) { put(b, at, &v, 1); }
void put16(bytes &b, size_t at, uint16_t v) { put(b, at, &v, 2); }
void put32(bytes &b, size_t at, uint32_t v) { put(b, at, &v, 4); }
void put64(bytes &b, size_t at, uint64_t v) { put(b, at, &v, 8); }
void put_text(bytes &b, size_t at, const std::string &s) { put(b, at, s.c_str(), s.size() + 1); }

struct section {
  std::string name;
  uint32_t rva, virtual_size, raw_pointer, raw_size, characteristics;
  bytes content;  // written at the raw pointer, rounded down to 512 as the loader reads it
};

struct import_table {
  uint32_t rva = 0;     // where the .idata section's content starts
  uint32_t size = 0;
};

struct pe_shape {
  bool plus = false;
  uint32_t e_lfanew = 0x40;
  uint16_t optional_size = 0xE0;  // declared; the section table follows it
  uint32_t ndirs = 16;
  uint32_t section_alignment = 0x1000, file_alignment = 0x200;
  uint32_t entry = 0x1000;
  uint32_t headers_size = 0x200;
  uint32_t image_size = 0;  // 0: the end of the last section, page-rounded
  std::vector<section> sections;
  import_table imports;
  bytes in_headers;          // written after the section table
  uint32_t in_headers_at = 0;  // 0: right after the section table
  size_t truncate_to = 0;    // 0: the file as laid out
  std::string mark;          // written right after the section table
  uint32_t stack_and_heap[4] = {0x100000, 0x1000, 0x100000, 0x1000};  // reserve, commit; reserve, commit
};

bytes write(const pe_shape &s) {
  bytes b;
  put(b, 0, "MZ", 2);
  put32(b, 0x3C, s.e_lfanew);
  const size_t pe = s.e_lfanew, coff = pe + 4, opt = coff + 20;
  put(b, pe, "PE\0\0", 4);
  put16(b, coff, s.plus ? 0x8664 : 0x14C);
  put16(b, coff + 2, static_cast<uint16_t>(s.sections.size()));
  put16(b, coff + 16, s.optional_size);
  put16(b, coff + 18, s.plus ? 0x0022 : 0x0102);  // executable; 32-bit machine or large addresses
  uint32_t image_size = s.image_size;
  for (const section &sec : s.sections)
    image_size = std::max(image_size, (sec.rva + std::max(sec.virtual_size, sec.raw_size) + 0xFFF) & ~0xFFFu);
  if (image_size == 0) image_size = (s.headers_size + s.section_alignment - 1) & ~(s.section_alignment - 1);
  put16(b, opt, s.plus ? 0x20B : 0x10B);
  put32(b, opt + 16, s.entry);
  put32(b, opt + 20, 0x1000);  // BaseOfCode
  if (s.plus)
    put64(b, opt + 24, image_base);
  else
    put32(b, opt + 28, image_base);
  put32(b, opt + 32, s.section_alignment);
  put32(b, opt + 36, s.file_alignment);
  put16(b, opt + 40, 4);  // operating system 4.0
  put16(b, opt + 48, 4);  // subsystem 4.0
  put32(b, opt + 56, image_size);
  put32(b, opt + 60, s.headers_size);
  put16(b, opt + 68, 3);  // console
  for (size_t i = 0; i < 4; ++i)
    if (s.plus)
      put64(b, opt + 72 + i * 8, s.stack_and_heap[i]);
    else
      put32(b, opt + 72 + i * 4, s.stack_and_heap[i]);
  const size_t dirs = opt + (s.plus ? 112 : 96);
  put32(b, dirs - 4, s.ndirs);
  if (s.imports.rva != 0) {
    put32(b, dirs + 8, s.imports.rva);
    put32(b, dirs + 12, s.imports.size);
  }
  size_t table = opt + s.optional_size;
  for (const section &sec : s.sections) {
    put(b, table, sec.name.data(), std::min<size_t>(sec.name.size(), 8));
    for (size_t i = sec.name.size(); i < 8; ++i) put8(b, table + i, 0);
    put32(b, table + 8, sec.virtual_size);
    put32(b, table + 12, sec.rva);
    put32(b, table + 16, sec.raw_size);
    put32(b, table + 20, sec.raw_pointer);
    put32(b, table + 36, sec.characteristics);
    table += 40;
  }
  if (!s.mark.empty()) put(b, table, s.mark.data(), s.mark.size());
  if (!s.in_headers.empty()) put(b, s.in_headers_at ? s.in_headers_at : table, s.in_headers.data(), s.in_headers.size());
  if (b.size() < s.headers_size) b.resize(s.headers_size, 0);
  for (const section &sec : s.sections) {
    if (sec.raw_size == 0) continue;
    const size_t at = sec.raw_pointer & ~0x1FFu;
    bytes content = sec.content;
    content.resize(std::max<size_t>(content.size(), sec.raw_size), 0);
    put(b, at, content.data(), content.size());
  }
  if (s.truncate_to) b.resize(s.truncate_to);
  return b;
}

// mov eax, text; xor eax, eax; ret — the entry returns 0 and refers to text.
bytes returning_code(uint32_t text) {
  bytes c = {0xB8, 0, 0, 0, 0, 0x31, 0xC0, 0xC3};
  std::memcpy(c.data() + 1, &text, 4);
  return c;
}

// The 64-bit form: lea rax, [rip + to text]; xor eax, eax; ret.
bytes returning_code_64(uint32_t at_rva, uint32_t text_rva) {
  bytes c = {0x48, 0x8D, 0x05, 0, 0, 0, 0, 0x31, 0xC0, 0xC3};
  const int32_t disp = static_cast<int32_t>(text_rva - (at_rva + 7));
  std::memcpy(c.data() + 3, &disp, 4);
  return c;
}

const char *const greeting = "hello from a tiny file";

section text_at(uint32_t rva, uint32_t raw, bytes c, uint32_t flags = r | x | code) {
  return {".text", rva, 0x100, raw, 0x200, flags, std::move(c)};
}
section rdata_at(uint32_t rva, uint32_t raw) {
  bytes t(greeting, greeting + std::strlen(greeting) + 1);
  return {".rdata", rva, 0x100, raw, 0x200, r | data, std::move(t)};
}

// A plain program: .text refers to the greeting in .rdata.
pe_shape plain() {
  pe_shape s;
  s.sections = {text_at(0x1000, 0x200, returning_code(image_base + 0x2000)), rdata_at(0x2000, 0x400)};
  return s;
}

// Kernel32's functions by name in .idata at rva; descriptors all share one
// lookup table when shared (each its own address table).
section idata_at(uint32_t rva, uint32_t raw, const std::vector<std::string> &names, int descriptors, import_table &dir) {
  bytes c;
  const uint32_t lookup = 0x20 * static_cast<uint32_t>(descriptors) + 0x20;
  const uint32_t entries = static_cast<uint32_t>(names.size()) + 1;
  const uint32_t iats = lookup + entries * 4;
  const uint32_t hints = iats + static_cast<uint32_t>(descriptors) * entries * 4;
  uint32_t at = hints;
  std::vector<uint32_t> name_rvas;
  for (const std::string &n : names) {
    name_rvas.push_back(rva + at);
    put_text(c, at + 2, n);
    at += static_cast<uint32_t>(n.size()) + 4;
    at = (at + 1) & ~1u;
  }
  const uint32_t dll = at;
  put_text(c, dll, "kernel32.dll");
  for (size_t i = 0; i < names.size(); ++i) put32(c, lookup + i * 4, name_rvas[i]);
  for (int d = 0; d < descriptors; ++d) {
    const uint32_t iat = iats + static_cast<uint32_t>(d) * entries * 4;
    for (size_t i = 0; i < names.size(); ++i) put32(c, iat + i * 4, name_rvas[i]);
    put32(c, static_cast<size_t>(d) * 20, rva + lookup);
    put32(c, static_cast<size_t>(d) * 20 + 12, rva + dll);
    put32(c, static_cast<size_t>(d) * 20 + 16, rva + iat);
  }
  c.resize((c.size() + 0x1FF) & ~size_t{0x1FF}, 0);
  dir = {rva, 0x20u * static_cast<uint32_t>(descriptors) + 20};
  return {".idata", rva, static_cast<uint32_t>(c.size()), raw, static_cast<uint32_t>(c.size()), r | w | data,
          std::move(c)};
}

struct named_shape {
  const char *file;
  pe_shape shape;
};

std::vector<named_shape> shapes() {
  std::vector<named_shape> out;
  out.push_back({"plain.exe", plain()});

  // SizeOfOptionalHeader short of the data directories: the section table
  // sits where they would be, and there are none.
  pe_shape small = plain();
  small.optional_size = 0x60;
  small.ndirs = 0;
  out.push_back({"optional_header_small.exe", small});

  // SizeOfOptionalHeader shorter than the standard fields: the section
  // table starts at the checksum, so the first section's fields are the
  // subsystem (in its name), the stack and heap sizes (its addresses and
  // sizes) and NumberOfRvaAndSizes (0, its line numbers' pointer).
  pe_shape short_header;
  short_header.optional_size = 0x40;
  short_header.ndirs = 0;
  short_header.stack_and_heap[0] = 0x1000;  // .text's virtual size
  short_header.stack_and_heap[1] = 0x1000;  // its RVA
  short_header.stack_and_heap[2] = 0x200;   // its raw size
  short_header.stack_and_heap[3] = 0x200;   // its raw address
  short_header.sections = {text_at(0x1000, 0x200, returning_code(image_base + 0x2000)), rdata_at(0x2000, 0x400)};
  short_header.sections[0].name = std::string("\0\0\0\0\x03\0\0\0", 8);  // CheckSum 0, console subsystem
  short_header.sections[0].virtual_size = 0x1000;
  out.push_back({"optional_header_short.exe", short_header});

  // SizeOfOptionalHeader 0 and no sections: the code is in the headers.
  pe_shape bare;
  bare.optional_size = 0;
  bare.headers_size = 0x200;
  bare.entry = 0x180;
  bare.in_headers = returning_code(image_base + 0x1A0);
  bare.in_headers_at = 0x180;
  put_text(bare.in_headers, 0x20, greeting);
  out.push_back({"no_sections.exe", bare});

  // No sections, and the import directory in the headers: the loader binds
  // it there, in a file it maps flat (alignments below a page).
  pe_shape header_imports;
  header_imports.section_alignment = header_imports.file_alignment = 0x200;
  header_imports.headers_size = 0x400;
  header_imports.entry = 0x180;
  header_imports.in_headers = returning_code(image_base + 0x1A0);
  header_imports.in_headers_at = 0x180;
  put_text(header_imports.in_headers, 0x20, greeting);
  const section imports = idata_at(0x200, 0, {"LoadLibraryA", "GetProcAddress"}, 1, header_imports.imports);
  put(header_imports.in_headers, 0x80, imports.content.data(), imports.content.size());
  out.push_back({"imports_in_headers.exe", header_imports});

  // The PE header inside the DOS header: e_lfanew is 4, which is also the
  // section and file alignment the optional header holds at that offset.
  pe_shape overlapping;
  overlapping.e_lfanew = 4;
  overlapping.section_alignment = overlapping.file_alignment = 4;
  overlapping.optional_size = 0;
  overlapping.ndirs = 0;
  overlapping.headers_size = 0x100;
  overlapping.entry = 0xC0;
  overlapping.in_headers = returning_code(image_base + 0xE0);
  overlapping.in_headers_at = 0xC0;
  put_text(overlapping.in_headers, 0x20, "tiny");
  out.push_back({"overlapping_headers.exe", overlapping});

  // .text's raw data runs past the end of the file, and .rdata's raw
  // address is not aligned: the loader rounds it down and zero-fills.
  pe_shape past = plain();
  past.sections[1].raw_pointer = 0x20A;  // .rdata, first in the file
  past.sections[0].raw_pointer = 0x400;
  past.sections[0].virtual_size = 0x1000;
  past.sections[1].rva = 0x2000;
  past.truncate_to = 0x440;
  out.push_back({"section_past_the_end.exe", past});
  // Far past it: Wine refuses this one, which Windows zero-fills.
  past.sections[0].raw_size = 0x1000;
  out.push_back({"section_far_past_the_end.exe", past});

  // 96 sections, the most older Windows loads.
  pe_shape many = plain();
  for (uint32_t i = 0; i < 94; ++i)
    many.sections.push_back({".d" + std::to_string(i), 0x3000 + i * 0x1000, 0x10, 0, 0, r | w | uninit, {}});
  many.headers_size = 0x1200;
  many.sections[0].raw_pointer = 0x1200;
  many.sections[1].raw_pointer = 0x1400;
  out.push_back({"sections_96.exe", many});

  // UPX's shape: an empty UPX0 the stub unpacks into, the stub in UPX1,
  // the mark after the section table.
  pe_shape upx;
  upx.sections = {{"UPX0", 0x1000, 0x1000, 0x200, 0, r | w | x | uninit, {}},
                  {"UPX1", 0x2000, 0x1000, 0x200, 0x200, r | w | x | data, returning_code(image_base + 0x3000)},
                  rdata_at(0x3000, 0x400)};
  upx.entry = 0x2000;
  upx.mark = std::string("3.96\0UPX!\x0D\x09\x08\x07", 13);
  out.push_back({"upx_marked.exe", upx});

  // Another packer's stub: it writes the section it runs in.
  pe_shape written = plain();
  written.sections[0].characteristics = r | w | x | code;
  out.push_back({"entry_written.exe", written});

  // Only the functions a stub needs to find the program's imports itself.
  pe_shape loader = plain();
  loader.sections.push_back(idata_at(0x3000, 0x600, {"LoadLibraryA", "GetProcAddress", "VirtualProtect"}, 1,
                                     loader.imports));
  out.push_back({"loader_imports.exe", loader});

  // 64 descriptors sharing one lookup table, ExitProcess its third entry.
  pe_shape shared = plain();
  shared.sections.push_back(idata_at(0x3000, 0x600, {"GetTickCount", "Sleep", "ExitProcess", "GetLastError"}, 64,
                                     shared.imports));
  out.push_back({"shared_import_tables.exe", shared});

  // PE32+ with a short optional header (not run: Wine here is 32-bit).
  pe_shape plus = plain();
  plus.plus = true;
  plus.optional_size = 0x70;
  plus.ndirs = 0;
  plus.sections[0].content = returning_code_64(0x1000, 0x2000);
  out.push_back({"optional_header_small.pe64", plus});
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tiny_pe_writer DIR\n");
    return 2;
  }
  for (const named_shape &s : shapes()) {
    const std::string path = std::string(argv[1]) + "/" + s.file;
    const bytes b = write(s.shape);
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(b.data(), 1, b.size(), f) != b.size() || std::fclose(f) != 0) {
      std::fprintf(stderr, "tiny_pe_writer: cannot write %s\n", path.c_str());
      return 2;
    }
  }
  return 0;
}
