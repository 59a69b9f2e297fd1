// The processor a binary's code is for. The analysis asks it what differs
// between processors (pointer width, the decoder, the walker's rules) rather
// than testing for one.
#pragma once

#include <cstdint>
#include <string_view>

namespace tessarin::analysis {

enum class arch : uint8_t { x86, x86_64, arm64, arm, thumb };

constexpr unsigned pointer_size(arch a) { return a == arch::x86_64 || a == arch::arm64 ? 8 : 4; }
constexpr bool is_64bit(arch a) { return pointer_size(a) == 8; }
constexpr bool is_x86(arch a) { return a == arch::x86 || a == arch::x86_64; }

// The database's `machine` property.
constexpr std::string_view arch_name(arch a) {
  switch (a) {
    case arch::x86: return "x86";
    case arch::x86_64: return "x86-64";
    case arch::arm64: return "arm64";
    case arch::arm: return "arm";
    case arch::thumb: return "thumb";
  }
  return "x86";
}

}  // namespace tessarin::analysis
