#include "analysis/plt.h"

#include <algorithm>

namespace tessarin::analysis {
namespace {

// ARM64: adrp x16, page; ldr x17, [x16, #offset]; add x16, x16, #offset; br x17.
bool arm64_stub_slot(const uint8_t *p, uint64_t available, uint64_t ea, uint64_t &slot) {
  if (available < 8) return false;
  auto word = [&](int k) {
    return uint32_t{p[4 * k]} | uint32_t{p[4 * k + 1]} << 8 | uint32_t{p[4 * k + 2]} << 16 | uint32_t{p[4 * k + 3]} << 24;
  };
  const uint32_t adrp = word(0), ldr = word(1);
  if ((adrp & 0x9F00001F) != 0x90000010 || (ldr & 0xFFC003FF) != 0xF9400211) return false;
  const uint64_t imm = (adrp >> 29 & 3) | (adrp >> 5 & 0x7FFFF) << 2;
  const int64_t pages = static_cast<int64_t>(imm << 43) >> 43;
  slot = (ea & ~uint64_t{0xFFF}) + static_cast<uint64_t>(pages * 4096) + (uint64_t{ldr >> 10 & 0xFFF} << 3);
  return true;
}

// stp x16, x30, [sp, #-16]!: ARM64's lazy binder entry, 32 bytes.
bool arm64_binder_entry(const uint8_t *p, uint64_t available) {
  return available >= 4 && p[0] == 0xF0 && p[1] == 0x7B && p[2] == 0xBF && p[3] == 0xA9;
}

// push [GOT+4] (or its RIP-relative form): the lazy binder's entry.
bool binder_entry(const uint8_t *p, uint64_t available) {
  return available >= 2 && p[0] == 0xFF && (p[1] == 0x35 || p[1] == 0xB3);
}

}  // namespace

bool x86_stub_slot(const uint8_t *p, uint64_t available, uint64_t ea, bool is_64bit, uint64_t got, uint64_t &slot,
                   uint64_t &length) {
  uint64_t at = 0;
  if (available >= 4 && p[0] == 0xF3 && p[1] == 0x0F && p[2] == 0x1E && (p[3] == 0xFA || p[3] == 0xFB)) at = 4;
  if (at < available && p[at] == 0xF2) ++at;  // bnd
  if (at + 6 > available || p[at] != 0xFF) return false;
  uint32_t disp = 0;
  for (int k = 0; k < 4; ++k) disp |= uint32_t{p[at + 2 + k]} << (8 * k);
  const uint8_t modrm = p[at + 1];
  length = at + 6;
  if (modrm == 0x25) {
    slot = is_64bit ? ea + at + 6 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(disp))) : disp;
    return true;
  }
  if (!is_64bit && modrm == 0xA3 && got != 0) {
    slot = (got + disp) & 0xFFFFFFFFull;
    return true;
  }
  return false;
}

void plt_stub_seeds(const plt_section &plt, const std::vector<import_slot> &slots, arch machine, uint64_t got,
                    std::vector<function_seed> &out) {
  const bool is_64bit = analysis::is_64bit(machine);
  const bool arm64 = machine == arch::arm64;
  // i386 linkers write an entry size of 4 for 16-byte entries.
  uint64_t stride = plt.entry_size == 8 || plt.entry_size == 16 ? plt.entry_size : 16;
  if (plt.name != ".plt.got") stride = 16;
  const uint64_t size = plt.bytes.size;
  uint64_t at = 0;
  if (arm64) {
    if (plt.name == ".plt" && arm64_binder_entry(plt.bytes.data, size)) {
      out.push_back({plt.address, std::min<uint64_t>(32, size), {}, rank_dynamic});
      at = 32;
    }
  } else if (plt.name == ".plt" && binder_entry(plt.bytes.data, size)) {
    out.push_back({plt.address, std::min<uint64_t>(16, size), {}, rank_dynamic});
    at = 16;
  }
  for (; at + stride <= size; at += stride) {
    const uint64_t ea = plt.address + at;
    std::string name;
    uint64_t slot, length;
    if (arm64 ? arm64_stub_slot(plt.bytes.data + at, stride, ea, slot)
              : x86_stub_slot(plt.bytes.data + at, stride, ea, is_64bit, got, slot, length)) {
      auto it = std::lower_bound(slots.begin(), slots.end(), slot,
                                 [](const import_slot &s, uint64_t v) { return s.slot < v; });
      if (it != slots.end() && it->slot == slot && !it->name.empty()) name = it->name + "@plt";
    }
    out.push_back({ea, stride, std::move(name), rank_dynamic});
  }
}

}  // namespace tessarin::analysis
