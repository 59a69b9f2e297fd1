#include "analysis/pointer_slots.h"

#include "analysis/image.h"

namespace tessarin::analysis {
namespace {

// x86-64 and i386 share the numbers of the three kinds that hold an address
// of the image: absolute (symbol plus addend), relative to the base, and a
// resolver's address.
constexpr uint32_t r_absolute = 1;
constexpr uint32_t r_relative = 8;
constexpr uint32_t r_x86_64_irelative = 37;
constexpr uint32_t r_386_irelative = 42;
constexpr uint16_t shn_undef = 0;

// The value of a defined symbol, or nullopt (an import, or out of the table).
std::optional<uint64_t> symbol_value(byte_view symbols, uint64_t index, bool is_64bit) {
  const uint64_t size = is_64bit ? 24 : 16;
  if (index == 0 || !symbols.contains(index * size, size)) return std::nullopt;
  const uint64_t at = index * size;
  const uint16_t section = symbols.u16(at + (is_64bit ? 6 : 14), "a symbol");
  if (section == shn_undef) return std::nullopt;
  return is_64bit ? symbols.u64(at + 8, "a symbol") : uint64_t{symbols.u32(at + 4, "a symbol")};
}

}  // namespace

void pointer_slots::finish() {
  std::stable_sort(slots.begin(), slots.end());
  // One per word: the first read of a word wins.
  slots.erase(std::unique(slots.begin(), slots.end(),
                          [](const pointer_slot &a, const pointer_slot &b) { return a.at == b.at; }),
              slots.end());
  slots.shrink_to_fit();
}

void read_elf_relocations(const elf_relocations &table, const word_reader &word, pointer_slots &out) {
  const bool w64 = table.is_64bit;
  const uint64_t entry = w64 ? (table.rela ? 24 : 16) : (table.rela ? 12 : 8);
  const unsigned width = w64 ? 8 : 4;
  byte_cursor in(table.entries.sub(0, table.entries.size / entry * entry, "a relocation table"));
  while (!in.empty()) {
    const uint64_t offset = w64 ? in.u64("a relocation") : in.u32("a relocation");
    const uint64_t info = w64 ? in.u64("a relocation") : in.u32("a relocation");
    std::optional<int64_t> addend;
    if (table.rela) addend = w64 ? static_cast<int64_t>(in.u64("a relocation")) : int64_t{static_cast<int32_t>(in.u32("a relocation"))};
    const uint32_t type = static_cast<uint32_t>(w64 ? info & 0xFFFFFFFF : info & 0xFF);
    const uint64_t symbol = w64 ? info >> 32 : info >> 8;
    const bool relative = table.arm ? type == 23 || type == 160
                                    : type == r_relative || type == (w64 ? r_x86_64_irelative : r_386_irelative);
    if (!relative && type != (table.arm ? 2u : r_absolute)) continue;
    if (!addend) {
      const std::optional<uint64_t> in_place = word(offset, width);
      addend = in_place ? static_cast<int64_t>(w64 ? *in_place : static_cast<uint64_t>(static_cast<int32_t>(*in_place))) : 0;
    }
    uint64_t target = 0;
    if (relative) {
      target = static_cast<uint64_t>(*addend);
    } else if (const std::optional<uint64_t> value = symbol_value(table.symbols, symbol, w64)) {
      target = *value + static_cast<uint64_t>(*addend);
    }
    if (!w64) target &= 0xFFFFFFFF;
    out.slots.push_back({offset, target});
  }
}

void read_pe_base_relocations(byte_view directory, uint64_t image_base, const word_reader &word, pointer_slots &out) {
  constexpr uint16_t highlow = 3, dir64 = 10;
  byte_cursor in(directory);
  while (in.rest().size >= 8) {
    const uint32_t page = in.u32("a base relocation block");
    const uint32_t size = in.u32("a base relocation block");
    // A block holds its own header; a smaller size ends the table, as a zero one does.
    if (size < 8) break;
    byte_cursor block(in.take(std::min<uint64_t>(size - 8, in.rest().size), "a base relocation block"));
    while (block.rest().size >= 2) {
      const uint16_t e = block.u16("a base relocation");
      const uint16_t type = e >> 12;
      if (type != highlow && type != dir64) continue;
      const uint64_t at = image_base + page + (e & 0xFFF);
      const std::optional<uint64_t> value = word(at, type == dir64 ? 8 : 4);
      out.slots.push_back({at, value.value_or(0)});
    }
  }
}

std::optional<uint64_t> section_word(byte_view file, const std::vector<image_section> &sections, uint64_t own,
                                     unsigned width) {
  for (const image_section &s : sections) {
    if (own < s.address || own - s.address >= s.file_size || s.file_size - (own - s.address) < width) continue;
    const uint64_t at = s.file_offset + (own - s.address);
    if (!file.contains(at, width)) return std::nullopt;
    return width == 8 ? file.u64(at, "a section's data") : uint64_t{file.u32(at, "a section's data")};
  }
  return std::nullopt;
}

host_pointer_slots to_host(const pointer_slots &own, const address_bias &bias) {
  host_pointer_slots out;
  out.known = own.known;
  out.at.reserve(own.slots.size());
  out.target.reserve(own.slots.size());
  for (const pointer_slot &s : own.slots) {
    uint64_t at, target;
    if (!bias.to_host(s.at, at)) continue;
    out.at.push_back(static_cast<uint32_t>(at));
    out.target.push_back(s.target != 0 && bias.to_host(s.target, target) ? static_cast<uint32_t>(target)
                                                                           : host_pointer_slots::no_target);
  }
  return out;
}

}  // namespace tessarin::analysis
