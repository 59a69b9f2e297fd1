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

uint32_t word_at(const uint8_t *p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// An ARM data-processing immediate: 8 bits rotated right by twice 4.
uint32_t arm_immediate(uint32_t w) {
  const uint32_t imm = w & 0xFF, rotate = (w >> 8 & 0xF) * 2;
  return rotate ? (imm >> rotate | imm << (32 - rotate)) : imm;
}

// ARM: add ip, pc, #a; add ip, ip, #b; ldr pc, [ip, #c]! (slot: pc + a + b
// + c), or the long form ldr ip, [pc, #4]; add ip, ip, pc; ldr pc,
// [ip, #-4]!; .word offset.
bool arm_stub_slot(const uint8_t *p, uint64_t available, uint64_t ea, uint64_t &slot) {
  if (available < 12) return false;
  const uint32_t w0 = word_at(p), w1 = word_at(p + 4), w2 = word_at(p + 8);
  if ((w0 & 0xFFFFF000) == 0xE28FC000 && (w1 & 0xFFFFF000) == 0xE28CC000 && (w2 & 0xFF7FF000) == 0xE53CF000) {
    const uint32_t c = w2 & 0xFFF;
    slot = (ea + 8 + arm_immediate(w0) + arm_immediate(w1) + ((w2 >> 23 & 1) ? c : 0u - c)) & 0xFFFFFFFFu;
    return true;
  }
  if (available >= 16 && w0 == 0xE59FC004 && w1 == 0xE08CC00F && w2 == 0xE53CF004) {
    slot = (ea + 8 + word_at(p + 12)) & 0xFFFFFFFFu;
    return true;
  }
  return false;
}

// ARM's stubs lie on words; each runs to the next (a linker may pad them),
// the lazy binder's entry before the first. Without a section's stride,
// only the stubs whose slot an import names are taken.
void arm_stub_seeds(const plt_range &plt, const std::vector<import_slot> &slots, std::vector<function_seed> &out) {
  const uint64_t size = plt.bytes.size;
  auto slot_at = [&](uint64_t slot) -> const import_slot * {
    auto it = std::lower_bound(slots.begin(), slots.end(), slot,
                               [](const import_slot &s, uint64_t v) { return s.slot < v; });
    return it != slots.end() && it->slot == slot && !it->name.empty() ? &*it : nullptr;
  };
  std::vector<std::pair<uint64_t, uint64_t>> stubs;  // (offset, slot)
  for (uint64_t at = 0; at + 12 <= size;) {
    uint64_t slot;
    if (arm_stub_slot(plt.bytes.data + at, size - at, plt.address + at, slot) && (plt.stride || slot_at(slot))) {
      stubs.emplace_back(at, slot);
      at += 12;
    } else {
      at += 4;
    }
  }
  if (stubs.empty()) return;
  if (plt.binder && stubs[0].first != 0) out.push_back({plt.address, stubs[0].first, {}, rank_dynamic});
  for (size_t k = 0; k < stubs.size(); ++k) {
    const uint64_t at = stubs[k].first;
    uint64_t length = k + 1 < stubs.size() ? stubs[k + 1].first - at : std::min<uint64_t>(size - at, 16);
    if (length > 16) length = 16;
    if (k + 1 == stubs.size() && length == 16 && word_at(plt.bytes.data + at + 12) != 0xD4D4D4D4 &&
        word_at(plt.bytes.data + at) != 0xE59FC004)
      length = 12;
    const import_slot *import = slot_at(stubs[k].second);
    out.push_back({plt.address + at, length, import ? import->name + "@plt" : std::string(), rank_dynamic});
  }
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

bool is_plt_section(const std::string &name) {
  return name == ".plt" || name == ".plt.sec" || name == ".plt.got" || name == ".iplt";
}

uint64_t plt_stride(const std::string &name, uint64_t entry_size) {
  // i386 linkers write an entry size of 4 for 16-byte entries; only
  // .plt.got's may be 8.
  if (name == ".plt.got" && entry_size == 8) return 8;
  return 16;
}

void plt_stub_seeds(const plt_range &plt, const std::vector<import_slot> &slots, arch machine, uint64_t got,
                    std::vector<function_seed> &out) {
  if (machine == arch::arm || machine == arch::thumb) {
    arm_stub_seeds(plt, slots, out);
    return;
  }
  const bool is_64bit = analysis::is_64bit(machine);
  const bool arm64 = machine == arch::arm64;
  const uint64_t size = plt.bytes.size;
  const uint8_t *bytes = plt.bytes.data;
  uint64_t at = 0;
  if (plt.binder && (arm64 ? arm64_binder_entry(bytes, size) : binder_entry(bytes, size))) {
    const uint64_t entry = arm64 ? 32 : 16;
    out.push_back({plt.address, std::min<uint64_t>(entry, size), {}, rank_dynamic});
    at = entry;
  }
  auto slot_at = [&](uint64_t slot) -> const import_slot * {
    auto it = std::lower_bound(slots.begin(), slots.end(), slot,
                               [](const import_slot &s, uint64_t v) { return s.slot < v; });
    return it != slots.end() && it->slot == slot && !it->name.empty() ? &*it : nullptr;
  };
  // Every stride a stub; or, looking for them, every place one may start.
  const uint64_t step = plt.stride ? plt.stride : arm64 ? 4 : 8;
  at = (at + step - 1) / step * step;
  for (; at < size && (plt.stride == 0 || at + plt.stride <= size); at += step) {
    const uint64_t ea = plt.address + at;
    const uint64_t available = plt.stride ? plt.stride : size - at;
    uint64_t slot = 0, length = 16;
    const bool decoded = arm64 ? arm64_stub_slot(bytes + at, available, ea, slot)
                               : x86_stub_slot(bytes + at, available, ea, is_64bit, got, slot, length);
    const import_slot *import = decoded ? slot_at(slot) : nullptr;
    if (plt.stride) {
      out.push_back({ea, plt.stride, import ? import->name + "@plt" : std::string(), rank_dynamic});
      continue;
    }
    // A lazy stub starts a 16-byte entry; .plt.got's, which jump through
    // a GOT entry, may be 8 bytes.
    if (!import || (!import->data && (ea & 15) != 0)) continue;
    const uint64_t stub = import->data && !arm64 && length <= 8 ? 8 : 16;
    out.push_back({ea, stub, import->name + "@plt", rank_dynamic});
    at += stub - step;
  }
}

}  // namespace tessarin::analysis
