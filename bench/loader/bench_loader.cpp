// The analysis of binaries made in memory, each shape at sizes doubling up
// to a PE with 100,000 imports and an ELF with 1,000,000 symbols: the time
// must grow with the size, not faster (Google Benchmark fits the curve, see
// the "BigO" and "RMS" lines). Six shapes:
//   pe_imports          descriptors of 100 imports each, every name its own
//   pe_shared_imports   4,096 descriptors sharing one lookup table, as a
//                       hostile file does to make each entry read 4,096 times
//   elf_symbols         a symbol per function, section headers present
//   elf_dynamic_symbols the same through PT_DYNAMIC alone (no section headers)
//   elf_relocations     a library whose data points at every function, each
//                       word relocated, and a GOT bound to its symbols
//   elf_dynamic_relocations  the same without section headers
//   macho_binds         a Mach-O program of one stub per import, each named
//                       through its lazy bind opcodes alone
//   macho_chained_fixups the same with its slots bound by chained fixups
//   bench_loader [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <elf.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/analyze.h"

namespace {

using bytes = std::vector<uint8_t>;

void put(bytes &b, size_t at, const void *v, size_t n) {
  if (b.size() < at + n) b.resize(at + n, 0);
  std::memcpy(b.data() + at, v, n);
}
template <typename T>
void put(bytes &b, size_t at, T v) {
  put(b, at, &v, sizeof v);
}
size_t align(size_t v, size_t a) { return (v + a - 1) / a * a; }

// A PE32 whose .text returns and whose .idata imports `imports` functions of
// kernel32.dll. shared: 4,096 descriptors all naming one lookup table and one
// address table; otherwise descriptors of 100 names each.
bytes pe_with_imports(size_t imports, bool shared) {
  const uint32_t base = 0x400000, idata = 0x2000;
  const size_t descriptors = shared ? 4096 : (imports + 99) / 100;
  const size_t per = shared ? imports : 100;
  const size_t tables = align((descriptors + 1) * 20, 16);
  // Lookup and address tables, then the names.
  const size_t table_entries = shared ? imports + 1 : descriptors * (per + 1);
  const size_t lookup = tables, iat = lookup + table_entries * 4, names = iat + table_entries * 4;
  bytes c;
  size_t at = names;
  const size_t dll = at;
  put(c, dll, "kernel32.dll", 13);
  at += 14;
  std::vector<uint32_t> name_rva(imports);
  for (size_t i = 0; i < imports; ++i) {
    char name[32];
    const int n = std::snprintf(name, sizeof name, i % 1000 == 999 ? "ExitProcess" : "Function%zu", i);
    name_rva[i] = static_cast<uint32_t>(idata + at);
    put(c, at + 2, name, static_cast<size_t>(n) + 1);
    at = align(at + 2 + static_cast<size_t>(n) + 1, 2);
  }
  for (size_t d = 0; d < descriptors; ++d) {
    const size_t first = shared ? 0 : d * (per + 1);
    const size_t count = shared ? imports : std::min(per, imports - d * per);
    if (!shared || d == 0)
      for (size_t i = 0; i < count; ++i) {
        const uint32_t rva = name_rva[shared ? i : d * per + i];
        put<uint32_t>(c, lookup + (first + i) * 4, rva);
        put<uint32_t>(c, iat + (first + i) * 4, rva);
      }
    put<uint32_t>(c, d * 20, static_cast<uint32_t>(idata + lookup + first * 4));
    put<uint32_t>(c, d * 20 + 12, static_cast<uint32_t>(idata + dll));
    put<uint32_t>(c, d * 20 + 16, static_cast<uint32_t>(idata + iat + first * 4));
  }
  c.resize(align(c.size(), 0x200), 0);

  bytes b;
  put(b, 0, "MZ", 2);
  put<uint32_t>(b, 0x3C, 0x40);
  put(b, 0x40, "PE\0\0", 4);
  const size_t coff = 0x44, opt = coff + 20;
  put<uint16_t>(b, coff, 0x14C);
  put<uint16_t>(b, coff + 2, 2);
  put<uint16_t>(b, coff + 16, 0xE0);
  put<uint16_t>(b, coff + 18, 0x0102);
  put<uint16_t>(b, opt, 0x10B);
  put<uint32_t>(b, opt + 16, 0x1000);
  put<uint32_t>(b, opt + 28, base);
  put<uint32_t>(b, opt + 32, 0x1000);
  put<uint32_t>(b, opt + 36, 0x200);
  put<uint32_t>(b, opt + 56, static_cast<uint32_t>(align(idata + c.size(), 0x1000)));
  put<uint32_t>(b, opt + 60, 0x200);
  put<uint16_t>(b, opt + 68, 3);
  put<uint32_t>(b, opt + 92, 16);
  put<uint32_t>(b, opt + 96 + 8, idata);
  put<uint32_t>(b, opt + 96 + 12, static_cast<uint32_t>((descriptors + 1) * 20));
  const size_t table = opt + 0xE0;
  auto section = [&](size_t i, const char *name, uint32_t rva, size_t size, uint32_t raw, uint32_t flags) {
    put(b, table + i * 40, name, std::strlen(name));
    put<uint32_t>(b, table + i * 40 + 8, static_cast<uint32_t>(size));
    put<uint32_t>(b, table + i * 40 + 12, rva);
    put<uint32_t>(b, table + i * 40 + 16, static_cast<uint32_t>(size));
    put<uint32_t>(b, table + i * 40 + 20, raw);
    put<uint32_t>(b, table + i * 40 + 36, flags);
  };
  section(0, ".text", 0x1000, 0x200, 0x200, 0x60000020);
  section(1, ".idata", idata, c.size(), 0x400, 0xC0000040);
  put<uint8_t>(b, 0x200, 0xC3);
  b.resize(0x400, 0);
  b.insert(b.end(), c.begin(), c.end());
  return b;
}

// An ELF64 executable with `symbols` functions of 16 bytes each, a dynamic
// symbol naming every one (.dynsym, counted by DT_HASH), one PT_LOAD for all.
bytes elf_with_symbols(size_t symbols, bool section_headers) {
  const uint64_t base = 0x400000;
  const size_t text = 0x1000, text_size = symbols * 16;
  const size_t hash = align(text + text_size, 8), hash_size = (2 + 1 + symbols + 1) * 4;
  const size_t dynsym = align(hash + hash_size, 8), dynsym_size = (symbols + 1) * 24;
  const size_t dynstr = dynsym + dynsym_size;
  bytes b;
  // The code: each function `xor eax, eax; ret`, then int3 padding.
  b.resize(text + text_size, 0xCC);
  for (size_t i = 0; i < symbols; ++i) {
    b[text + i * 16] = 0x31;
    b[text + i * 16 + 1] = 0xC0;
    b[text + i * 16 + 2] = 0xC3;
  }
  put<uint32_t>(b, hash, 1);
  put<uint32_t>(b, hash + 4, static_cast<uint32_t>(symbols + 1));
  b.resize(dynstr, 0);
  bytes strings(1, 0);
  for (size_t i = 0; i < symbols; ++i) {
    const std::string name = "function_" + std::to_string(i);
    const size_t s = dynsym + (i + 1) * 24;
    put<uint32_t>(b, s, static_cast<uint32_t>(strings.size()));
    put<uint8_t>(b, s + 4, (STB_GLOBAL << 4) | STT_FUNC);
    put<uint16_t>(b, s + 6, 1);
    put<uint64_t>(b, s + 8, base + text + i * 16);
    put<uint64_t>(b, s + 16, 16);
    strings.insert(strings.end(), name.begin(), name.end());
    strings.push_back(0);
  }
  b.insert(b.end(), strings.begin(), strings.end());
  const size_t dynamic = align(b.size(), 8);
  const uint64_t tags[][2] = {{DT_HASH, base + hash},     {DT_SYMTAB, base + dynsym}, {DT_STRTAB, base + dynstr},
                              {DT_STRSZ, strings.size()}, {DT_SYMENT, 24},            {DT_NULL, 0}};
  put(b, dynamic, tags, sizeof tags);
  const size_t loaded = b.size();
  const char shstrtab[] = "\0.text\0.hash\0.dynsym\0.dynstr\0.dynamic\0.shstrtab";
  const size_t shstr = loaded;
  put(b, shstr, shstrtab, sizeof shstrtab);
  const size_t shoff = align(b.size(), 8);
  struct sh {
    uint32_t name, type;
    uint64_t flags, addr, offset, size;
    uint32_t link, info;
    uint64_t align, entsize;
  };
  const sh headers[] = {
      {},
      {1, SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, base + text, text, text_size, 0, 0, 16, 0},
      {7, SHT_HASH, SHF_ALLOC, base + hash, hash, hash_size, 3, 0, 8, 4},
      {13, SHT_DYNSYM, SHF_ALLOC, base + dynsym, dynsym, dynsym_size, 4, 1, 8, 24},
      {21, SHT_STRTAB, SHF_ALLOC, base + dynstr, dynstr, strings.size(), 0, 0, 1, 0},
      {29, SHT_DYNAMIC, SHF_ALLOC | SHF_WRITE, base + dynamic, dynamic, sizeof tags, 4, 0, 8, 16},
      {38, SHT_STRTAB, 0, 0, shstr, sizeof shstrtab, 0, 0, 1, 0},
  };
  if (section_headers) put(b, shoff, headers, sizeof headers);

  put(b, 0, "\x7f" "ELF\x02\x01\x01", 7);
  put<uint16_t>(b, 16, ET_EXEC);
  put<uint16_t>(b, 18, EM_X86_64);
  put<uint32_t>(b, 20, 1);
  put<uint64_t>(b, 24, base + text);
  put<uint64_t>(b, 32, 64);
  put<uint64_t>(b, 40, section_headers ? shoff : 0);
  put<uint16_t>(b, 52, 64);
  put<uint16_t>(b, 54, 56);
  put<uint16_t>(b, 56, 2);
  put<uint16_t>(b, 58, 64);
  put<uint16_t>(b, 60, section_headers ? 7 : 0);
  put<uint16_t>(b, 62, section_headers ? 6 : 0);
  const uint64_t load[] = {uint64_t{PT_LOAD} | (uint64_t{PF_R | PF_X} << 32), 0, base, base, loaded, loaded, 0x1000};
  const uint64_t dyn[] = {uint64_t{PT_DYNAMIC} | (uint64_t{PF_R} << 32), dynamic, base + dynamic, base + dynamic,
                          sizeof tags, sizeof tags, 8};
  put(b, 64, load, sizeof load);
  put(b, 64 + 56, dyn, sizeof dyn);
  return b;
}

// A position-independent library of `slots` functions and a table of as
// many pointers to them in data, zero in the file as lld leaves them, each
// filled by an R_X86_64_RELATIVE in DT_RELA; every other word of the GOT
// after it bound by a GLOB_DAT to a function's dynamic symbol.
bytes elf_with_relocations(size_t slots, bool section_headers) {
  const size_t text = 0x1000, text_size = slots * 16;
  const size_t data = align(text + text_size, 0x1000), table_size = slots * 8, got_size = slots / 2 * 8;
  const size_t rela = data + table_size + got_size, rela_size = (slots + slots / 2) * 24;
  const size_t dynsym = rela + rela_size, dynsym_size = (slots / 2 + 1) * 24;
  const size_t dynstr = dynsym + dynsym_size;
  bytes b(text + text_size, 0xCC);
  for (size_t i = 0; i < slots; ++i) {
    b[text + i * 16] = 0x31;
    b[text + i * 16 + 1] = 0xC0;
    b[text + i * 16 + 2] = 0xC3;
  }
  b.resize(rela, 0);
  for (size_t i = 0; i < slots; ++i) {
    const size_t r = rela + i * 24;
    put<uint64_t>(b, r, data + i * 8);
    put<uint64_t>(b, r + 8, R_X86_64_RELATIVE);
    put<uint64_t>(b, r + 16, text + i * 16);
  }
  bytes strings(1, 0);
  b.resize(dynstr, 0);
  for (size_t i = 0; i < slots / 2; ++i) {
    const size_t r = rela + (slots + i) * 24;
    put<uint64_t>(b, r, data + table_size + i * 8);
    put<uint64_t>(b, r + 8, (uint64_t{i + 1} << 32) | R_X86_64_GLOB_DAT);
    const std::string name = "bound_" + std::to_string(i);
    const size_t s = dynsym + (i + 1) * 24;
    put<uint32_t>(b, s, static_cast<uint32_t>(strings.size()));
    put<uint8_t>(b, s + 4, (STB_GLOBAL << 4) | STT_FUNC);
    put<uint16_t>(b, s + 6, 1);
    put<uint64_t>(b, s + 8, text + 2 * i * 16);
    put<uint64_t>(b, s + 16, 16);
    strings.insert(strings.end(), name.begin(), name.end());
    strings.push_back(0);
  }
  b.insert(b.end(), strings.begin(), strings.end());
  const size_t dynamic = align(b.size(), 8);
  const uint64_t tags[][2] = {{DT_SYMTAB, dynsym},       {DT_STRTAB, dynstr}, {DT_STRSZ, strings.size()},
                              {DT_SYMENT, 24},           {DT_RELA, rela},     {DT_RELASZ, rela_size},
                              {DT_RELAENT, 24},          {DT_NULL, 0}};
  put(b, dynamic, tags, sizeof tags);
  const size_t loaded = b.size();
  const char shstrtab[] = "\0.text\0.data.rel.ro\0.got\0.rela.dyn\0.dynsym\0.dynstr\0.dynamic\0.shstrtab";
  const size_t shstr = loaded;
  put(b, shstr, shstrtab, sizeof shstrtab);
  const size_t shoff = align(b.size(), 8);
  struct sh {
    uint32_t name, type;
    uint64_t flags, addr, offset, size;
    uint32_t link, info;
    uint64_t align, entsize;
  };
  const sh headers[] = {
      {},
      {1, SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, text, text, text_size, 0, 0, 16, 0},
      {7, SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, data, data, table_size, 0, 0, 8, 0},
      {21, SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, data + table_size, data + table_size, got_size, 0, 0, 8, 8},
      {26, SHT_RELA, SHF_ALLOC, rela, rela, rela_size, 5, 0, 8, 24},
      {36, SHT_DYNSYM, SHF_ALLOC, dynsym, dynsym, dynsym_size, 6, 1, 8, 24},
      {44, SHT_STRTAB, SHF_ALLOC, dynstr, dynstr, strings.size(), 0, 0, 1, 0},
      {52, SHT_DYNAMIC, SHF_ALLOC | SHF_WRITE, dynamic, dynamic, sizeof tags, 6, 0, 8, 16},
      {61, SHT_STRTAB, 0, 0, shstr, sizeof shstrtab, 0, 0, 1, 0},
  };
  if (section_headers) put(b, shoff, headers, sizeof headers);

  put(b, 0, "\x7f" "ELF\x02\x01\x01", 7);
  put<uint16_t>(b, 16, ET_DYN);
  put<uint16_t>(b, 18, EM_X86_64);
  put<uint32_t>(b, 20, 1);
  put<uint64_t>(b, 32, 64);
  put<uint64_t>(b, 40, section_headers ? shoff : 0);
  put<uint16_t>(b, 52, 64);
  put<uint16_t>(b, 54, 56);
  put<uint16_t>(b, 56, 3);
  put<uint16_t>(b, 58, 64);
  put<uint16_t>(b, 60, section_headers ? 9 : 0);
  put<uint16_t>(b, 62, section_headers ? 8 : 0);
  const uint64_t code[] = {uint64_t{PT_LOAD} | (uint64_t{PF_R | PF_X} << 32), 0, 0, 0, data, data, 0x1000};
  const uint64_t rest[] = {uint64_t{PT_LOAD} | (uint64_t{PF_R | PF_W} << 32), data, data, data, loaded - data,
                           loaded - data, 0x1000};
  const uint64_t dyn[] = {uint64_t{PT_DYNAMIC} | (uint64_t{PF_R} << 32), dynamic, dynamic, dynamic,
                          sizeof tags, sizeof tags, 8};
  put(b, 64, code, sizeof code);
  put(b, 64 + 56, rest, sizeof rest);
  put(b, 64 + 112, dyn, sizeof dyn);
  return b;
}

void put_uleb(bytes &b, uint64_t v) {
  do {
    const uint8_t byte = v & 0x7F;
    v >>= 7;
    b.push_back(static_cast<uint8_t>(byte | (v ? 0x80 : 0)));
  } while (v);
}

// An x86-64 Mach-O program whose __stubs jump through `imports` lazy
// pointers; the indirect symbol table says nothing (every entry local), so
// each stub is named through the bind of its slot: dyld's lazy bind opcodes,
// or (chained) LC_DYLD_CHAINED_FIXUPS binds, a chain per 4 KiB page.
bytes macho_with_imports(size_t imports, bool chained) {
  const uint64_t base = 0x100000000;
  const size_t text_size = align(0x1010 + imports * 6, 0x1000), data_size = align(imports * 8, 0x1000);
  std::vector<std::string> names(imports);
  for (size_t i = 0; i < imports; ++i) names[i] = "_function" + std::to_string(i);
  // __LINKEDIT: the loader's table, the indirect symbols.
  bytes link;
  if (!chained) {
    for (size_t i = 0; i < imports; ++i) {
      link.push_back(0x71);  // segment 1 (__DATA), offset
      put_uleb(link, i * 8);
      link.push_back(0x11);
      link.push_back(0x40);
      link.insert(link.end(), names[i].begin(), names[i].end());
      link.push_back(0);
      link.push_back(0x90);
      link.push_back(0x00);
    }
  } else {
    const size_t pages = data_size / 0x1000;
    put<uint32_t>(link, 4, 32);  // starts
    put<uint32_t>(link, 32, 3);  // segments
    const size_t starts = 48;
    put<uint32_t>(link, 36 + 4, static_cast<uint32_t>(starts - 32));
    put<uint32_t>(link, starts, static_cast<uint32_t>(22 + pages * 2));
    put<uint16_t>(link, starts + 4, 0x1000);
    put<uint16_t>(link, starts + 6, 2);  // DYLD_CHAINED_PTR_64
    put<uint64_t>(link, starts + 8, text_size);
    put<uint16_t>(link, starts + 20, static_cast<uint16_t>(pages));
    for (size_t p = 0; p < pages; ++p) put<uint16_t>(link, starts + 22 + p * 2, 0);
    const size_t table = align(link.size(), 4), pool = table + imports * 4;
    put<uint32_t>(link, 8, static_cast<uint32_t>(table));
    put<uint32_t>(link, 12, static_cast<uint32_t>(pool));
    put<uint32_t>(link, 16, static_cast<uint32_t>(imports));
    put<uint32_t>(link, 20, 1);
    size_t at = pool;
    for (size_t i = 0; i < imports; ++i) {
      put<uint32_t>(link, table + i * 4, static_cast<uint32_t>(0xFE | (at - pool) << 9));
      put(link, at, names[i].c_str(), names[i].size() + 1);
      at += names[i].size() + 1;
    }
  }
  const size_t binds_size = link.size();
  const size_t indirect = align(link.size(), 8);
  for (size_t i = 0; i < 2 * imports; ++i) put<uint32_t>(link, indirect + i * 4, 0x80000000u);

  bytes b;
  const size_t data_at = text_size, link_at = text_size + data_size;
  b.resize(link_at);
  b.insert(b.end(), link.begin(), link.end());
  b[0x1000] = 0xC3;
  for (size_t i = 0; i < imports; ++i) {
    const uint64_t stub = base + 0x1010 + i * 6, slot = base + data_at + i * 8;
    b[0x1010 + i * 6] = 0xFF;
    b[0x1010 + i * 6 + 1] = 0x25;
    put<uint32_t>(b, 0x1010 + i * 6 + 2, static_cast<uint32_t>(slot - (stub + 6)));
    if (chained)  // a bind of import i, the next slot 8 bytes on unless the page ends
      put<uint64_t>(b, data_at + i * 8,
                    i | uint64_t{(i + 1) % 512 != 0 && i + 1 < imports ? 2u : 0u} << 51 | uint64_t{1} << 63);
  }
  size_t at = 32, commands = 0;
  auto segment = [&](const char *name, uint64_t address, uint64_t size, uint64_t fileoff, uint64_t filesize,
                     uint32_t sections) {
    put<uint32_t>(b, at, 0x19);
    put<uint32_t>(b, at + 4, 72 + sections * 80);
    put(b, at + 8, name, std::strlen(name));
    put<uint64_t>(b, at + 24, address);
    put<uint64_t>(b, at + 32, size);
    put<uint64_t>(b, at + 40, fileoff);
    put<uint64_t>(b, at + 48, filesize);
    put<uint32_t>(b, at + 64, sections);
    ++commands;
  };
  auto section = [&](size_t h, const char *name, const char *seg, uint64_t address, uint64_t size, uint32_t offset,
                     uint32_t flags, uint32_t reserved1, uint32_t reserved2) {
    put(b, h, name, std::strlen(name));
    put(b, h + 16, seg, std::strlen(seg));
    put<uint64_t>(b, h + 32, address);
    put<uint64_t>(b, h + 40, size);
    put<uint32_t>(b, h + 48, offset);
    put<uint32_t>(b, h + 64, flags);
    put<uint32_t>(b, h + 68, reserved1);
    put<uint32_t>(b, h + 72, reserved2);
  };
  segment("__TEXT", base, text_size, 0, text_size, 2);
  section(at + 72, "__text", "__TEXT", base + 0x1000, 1, 0x1000, 0x80000400, 0, 0);
  section(at + 152, "__stubs", "__TEXT", base + 0x1010, imports * 6, 0x1010, 0x80000408, 0, 6);
  at += 232;
  segment("__DATA", base + data_at, data_size, data_at, data_size, 1);
  section(at + 72, "__la_symbol_ptr", "__DATA", base + data_at, imports * 8, static_cast<uint32_t>(data_at), 7,
          static_cast<uint32_t>(imports), 0);
  at += 152;
  segment("__LINKEDIT", base + link_at, align(link.size(), 0x1000), link_at, link.size(), 0);
  at += 72;
  put<uint32_t>(b, at, 0xB);  // LC_DYSYMTAB
  put<uint32_t>(b, at + 4, 80);
  put<uint32_t>(b, at + 56, static_cast<uint32_t>(link_at + indirect));
  put<uint32_t>(b, at + 60, static_cast<uint32_t>(2 * imports));
  at += 80, ++commands;
  if (chained) {
    put<uint32_t>(b, at, 0x80000034);
    put<uint32_t>(b, at + 4, 16);
    put<uint32_t>(b, at + 8, static_cast<uint32_t>(link_at));
    put<uint32_t>(b, at + 12, static_cast<uint32_t>(binds_size));
    at += 16;
  } else {
    put<uint32_t>(b, at, 0x80000022);
    put<uint32_t>(b, at + 4, 48);
    put<uint32_t>(b, at + 32, static_cast<uint32_t>(link_at));
    put<uint32_t>(b, at + 36, static_cast<uint32_t>(binds_size));
    at += 48;
  }
  ++commands;
  put<uint32_t>(b, at, 0x80000028);  // LC_MAIN
  put<uint32_t>(b, at + 4, 24);
  put<uint64_t>(b, at + 8, 0x1000);
  at += 24, ++commands;
  put<uint32_t>(b, 0, 0xFEEDFACF);
  put<uint32_t>(b, 4, 0x01000007);
  put<uint32_t>(b, 8, 3);
  put<uint32_t>(b, 12, 2);  // MH_EXECUTE
  put<uint32_t>(b, 16, static_cast<uint32_t>(commands));
  put<uint32_t>(b, 20, static_cast<uint32_t>(at - 32));
  return b;
}

void analyse(benchmark::State &state, const bytes &file) {
  tessarin::analysis::analysis_options options;
  options.threads = 1;  // the curve of the work, not of the cores free at the time
  for (auto _ : state) {
    std::string error;
    auto db = tessarin::analysis::analyze_bytes(file, "generated", error, {}, options);
    if (!db) {
      state.SkipWithError(error.c_str());
      return;
    }
    benchmark::DoNotOptimize(db->function_count());
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
  state.counters["file_MB"] = static_cast<double>(file.size()) / 1e6;
}

void pe_imports(benchmark::State &state) { analyse(state, pe_with_imports(static_cast<size_t>(state.range(0)), false)); }
void pe_shared_imports(benchmark::State &state) {
  analyse(state, pe_with_imports(static_cast<size_t>(state.range(0)), true));
}
void elf_symbols(benchmark::State &state) { analyse(state, elf_with_symbols(static_cast<size_t>(state.range(0)), true)); }
void elf_dynamic_symbols(benchmark::State &state) {
  analyse(state, elf_with_symbols(static_cast<size_t>(state.range(0)), false));
}

void elf_relocations(benchmark::State &state) {
  analyse(state, elf_with_relocations(static_cast<size_t>(state.range(0)), true));
}
void elf_dynamic_relocations(benchmark::State &state) {
  analyse(state, elf_with_relocations(static_cast<size_t>(state.range(0)), false));
}
void macho_binds(benchmark::State &state) {
  analyse(state, macho_with_imports(static_cast<size_t>(state.range(0)), false));
}
void macho_chained_fixups(benchmark::State &state) {
  analyse(state, macho_with_imports(static_cast<size_t>(state.range(0)), true));
}

BENCHMARK(pe_imports)->RangeMultiplier(2)->Range(12500, 100000)->Complexity()->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(pe_shared_imports)->RangeMultiplier(2)->Range(8192, 65536)->Complexity()->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(elf_symbols)->RangeMultiplier(2)->Range(125000, 1000000)->Complexity()->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(elf_dynamic_symbols)->RangeMultiplier(2)->Range(125000, 1000000)->Complexity()->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(elf_relocations)->RangeMultiplier(2)->Range(125000, 1000000)->Complexity()->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(elf_dynamic_relocations)->RangeMultiplier(2)->Range(125000, 1000000)->Complexity()->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(macho_binds)->RangeMultiplier(2)->Range(12500, 100000)->Complexity()->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(macho_chained_fixups)->RangeMultiplier(2)->Range(12500, 100000)->Complexity()->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
