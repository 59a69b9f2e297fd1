// The bound that a compare on a switch's index and the unsigned branch after
// it put on the index, with how many instructions ago each was seen. Shared
// by the ARM trackers, which differ only in the tables they follow.
#pragma once

#include <cstdint>

#include "analysis/decoder.h"

namespace tessarin::analysis {

struct index_bound {
  static constexpr unsigned expired = 1000;
  uint64_t compared = 0, bound = 0;
  uint8_t compared_reg = no_register, bound_reg = no_register;
  unsigned compare_age = expired, bound_age = expired;

  // Once per instruction along the path, in order.
  void observe(const instruction &insn) {
    if (compare_age != expired) ++compare_age;
    if (bound_age != expired) ++bound_age;
    switch (insn.shape) {
      case insn_shape::compare_immediate:
        compared = insn.shape_value;
        compared_reg = insn.reg;
        compare_age = 0;
        break;
      case insn_shape::sets_flags:
        compare_age = expired;
        break;
      case insn_shape::above:
      case insn_shape::above_or_equal:
        if (compare_age != expired) {
          bound = compared + (insn.shape == insn_shape::above ? 1 : 0);
          bound_reg = compared_reg;
          bound_age = 0;
        }
        break;
      default:
        break;
    }
  }
};

}  // namespace tessarin::analysis
