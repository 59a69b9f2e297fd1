// Along one path of the flow walk over ARM64 code: the jump table a br
// dispatches through. Compilers emit a table of byte, halfword or word
// offsets, read by the index and scaled onto a base an adr sets:
//   cmp wI, #N; b.hi default; adrp+add xT = table; adr xB = base;
//   ldrb wE, [xT, xI]; add xD, xB, wE, sxtb #2; br xD
#pragma once

#include <cstdint>
#include <vector>

#include "analysis/decoder.h"
#include "analysis/references.h"
#include "analysis/switch_bound.h"

namespace tessarin::analysis {

class arm64_switch_tracker {
 public:
  void reset();
  void observe(const instruction &insn);
  // The case targets of the br insn, when what it jumps to was read from a
  // table: every entry of a bounded one that lands in code, or, without a
  // bound, entries while they land in [lo, hi).
  void cases(const instruction &insn, const reference_rules &rules, uint64_t lo, uint64_t hi,
             std::vector<uint64_t> &out) const;

 private:
  enum class held : uint8_t { nothing, address, entry, target };
  struct reg_state {
    held what = held::nothing;
    uint64_t address = 0;  // address: the value; entry, target: the table
    uint64_t base = 0;     // target: what the entry is scaled onto
    uint8_t width = 0;     // entry, target: the entry's bytes
    bool sign = false;
    uint8_t shift = 0;     // target
  };
  reg_state regs_[31];
  index_bound bound_;
};

}  // namespace tessarin::analysis
