// Along one path of the flow walk over 32-bit ARM code: the table a
// dispatch goes through. Thumb's tbb and tbh read a table of offsets right
// after them; ARM code loads pc from a table of addresses, adds the index
// to pc over a table of branches, or adds an offset read from a table onto
// its base (adr rB, table; ldr rE, [rB, rI, lsl #2]; add pc, rB, rE). Each
// is bounded by the cmp on the index before it (then bhi or bhs, or a
// dispatch that is itself conditional: ldrls pc, ...).
#pragma once

#include <cstdint>
#include <vector>

#include "analysis/decoder.h"
#include "analysis/references.h"
#include "analysis/switch_bound.h"

namespace tessarin::analysis {

class arm_switch_tracker {
 public:
  void reset();
  void observe(const instruction &insn);
  // The case targets of the dispatch insn at ea: every entry of a bounded
  // table that lands in code, or, without a bound, entries while they land
  // in [lo, hi) and before the nearest case. table: the bytes the table
  // takes, [first, second), empty when it is not one of data.
  void cases(const instruction &insn, uint64_t ea, const reference_rules &rules, uint64_t lo, uint64_t hi,
             std::vector<uint64_t> &out, std::pair<uint64_t, uint64_t> &table) const;

 private:
  enum class held : uint8_t { nothing, address, entry };
  struct reg_state {
    held what = held::nothing;
    uint64_t address = 0;  // address: the value; entry: the table
    uint8_t width = 0;     // entry
    uint8_t index = no_register;
  };
  uint64_t bound_for(uint8_t index, bool conditional) const;
  reg_state regs_[16];
  index_bound bound_;
};

}  // namespace tessarin::analysis
