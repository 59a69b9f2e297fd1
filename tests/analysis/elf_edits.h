// Edits of ELF files' bytes for the tests: what sstrip does, and headers
// set to what a damaged or hostile file holds.
#pragma once

#include <elf.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tessarin::testing::elf_edits {

using bytes = std::vector<uint8_t>;

template <typename T>
T get(const bytes &b, size_t at) {
  T v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}
template <typename T>
void put(bytes &b, size_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof v);
}

inline bool is64(const bytes &b) { return b[EI_CLASS] == ELFCLASS64; }
inline size_t shoff_at(const bytes &b) { return is64(b) ? 0x28 : 0x20; }
inline size_t shnum_at(const bytes &b) { return is64(b) ? 0x3C : 0x30; }

inline void set_shoff(bytes &b, uint64_t v) {
  if (is64(b))
    put<uint64_t>(b, shoff_at(b), v);
  else
    put<uint32_t>(b, shoff_at(b), static_cast<uint32_t>(v));
}

// What sstrip does: no section headers, and nothing after the last byte a
// PT_LOAD maps.
inline bytes without_section_headers(bytes b) {
  const bool w = is64(b);
  const uint64_t phoff = w ? get<uint64_t>(b, 0x20) : get<uint32_t>(b, 0x1C);
  const uint16_t phentsize = get<uint16_t>(b, w ? 0x36 : 0x2A), phnum = get<uint16_t>(b, w ? 0x38 : 0x2C);
  uint64_t end = phoff + uint64_t{phentsize} * phnum;
  for (uint16_t i = 0; i < phnum; ++i) {
    const size_t ph = static_cast<size_t>(phoff + uint64_t{i} * phentsize);
    if (get<uint32_t>(b, ph) != PT_LOAD) continue;
    const uint64_t offset = w ? get<uint64_t>(b, ph + 8) : get<uint32_t>(b, ph + 4);
    const uint64_t filesz = w ? get<uint64_t>(b, ph + 32) : get<uint32_t>(b, ph + 16);
    end = std::max(end, offset + filesz);
  }
  set_shoff(b, 0);
  put<uint16_t>(b, shnum_at(b), 0);
  put<uint16_t>(b, shnum_at(b) + 2, 0);  // e_shstrndx
  b.resize(static_cast<size_t>(end));
  return b;
}

}  // namespace tessarin::testing::elf_edits
