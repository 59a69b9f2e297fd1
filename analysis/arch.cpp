#include "analysis/decoder.h"

namespace tessarin::analysis {
namespace {

// nop, zero fill, and the udf/brk words some linkers pad with.
bool arm64_padding(const uint8_t *p, uint64_t avail) {
  if (avail < 4) return true;
  const uint32_t w = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  return w == 0xD503201F || w == 0 || (w & 0xFFE0001F) == 0xD4200000;
}

// Thumb's nops (nop, mov r8, r8), zero fill, and ARM's nop words.
bool arm_padding(const uint8_t *p, uint64_t avail) {
  if (avail < 2) return true;
  const uint16_t h = static_cast<uint16_t>(p[0] | p[1] << 8);
  if (h == 0 || h == 0xBF00 || h == 0x46C0) return true;
  if (avail < 4) return false;
  const uint32_t w = h | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  return w == 0xE320F000 || w == 0xE1A00000;
}

constexpr arch_traits x86_traits{15, 1, nullptr, false};
constexpr arch_traits arm64_traits{4, 4, arm64_padding, true};
// An IT instruction looks at the block it covers: up to four instructions after it.
constexpr arch_traits arm_traits{18, 2, arm_padding, true};

}  // namespace

const arch_traits &traits_of(arch machine) {
  switch (machine) {
    case arch::arm64: return arm64_traits;
    case arch::arm: case arch::thumb: return arm_traits;
    default: return x86_traits;
  }
}

std::unique_ptr<decoder> make_decoder(arch machine, const code_modes *modes) {
  switch (machine) {
    case arch::arm64: return make_arm64_decoder();
    case arch::arm: case arch::thumb: return make_arm_decoder(machine, modes);
    case arch::x86_64: return make_x86_decoder(true);
    default: return make_x86_decoder(false);
  }
}

}  // namespace tessarin::analysis
