#include "analysis/decoder.h"

namespace tessarin::analysis {
namespace {

// nop, zero fill, and the udf/brk words some linkers pad with.
bool arm64_padding(const uint8_t *p, uint64_t avail) {
  if (avail < 4) return true;
  const uint32_t w = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  return w == 0xD503201F || w == 0 || (w & 0xFFE0001F) == 0xD4200000;
}

constexpr arch_traits x86_traits{15, 1, nullptr, false};
constexpr arch_traits arm64_traits{4, 4, arm64_padding, true};

}  // namespace

const arch_traits &traits_of(arch machine) { return machine == arch::arm64 ? arm64_traits : x86_traits; }

std::unique_ptr<decoder> make_decoder(arch machine) {
  switch (machine) {
    case arch::arm64: return make_arm64_decoder();
    case arch::x86_64: return make_x86_decoder(true);
    default: return make_x86_decoder(false);
  }
}

}  // namespace tessarin::analysis
