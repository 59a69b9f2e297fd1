#include "analysis/pointer_slots.h"


namespace tessarin::analysis {
void pointer_slots::finish() {
  std::stable_sort(slots.begin(), slots.end());
  // One per word: the first read of a word wins.
  slots.erase(std::unique(slots.begin(), slots.end(),
                          [](const pointer_slot &a, const pointer_slot &b) { return a.at == b.at; }),
              slots.end());
  slots.shrink_to_fit();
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
