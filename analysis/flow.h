// What ends or forks a function's flow beyond its instructions' own kinds:
// calls that never return, and the cases of a switch's jump table.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "analysis/decoder.h"
#include "analysis/references.h"

namespace tessarin::analysis {

struct flow_facts {
  // Host addresses, sorted: functions that never return, and the import
  // slots of such functions (a call through one does not return either).
  std::vector<uint64_t> no_return;

  bool never_returns(uint64_t host) const { return std::binary_search(no_return.begin(), no_return.end(), host); }
  // A call, direct or through a slot, to something that never returns (or
  // a jump through such a slot: an import's thunk).
  bool call_ends_flow(const instruction &insn, const reference_rules &rules) const;
  void add(std::vector<uint64_t> more);
};

// Own addresses as host addresses, where they can be.
std::vector<uint64_t> no_return_slots(const std::vector<uint64_t> &own, const address_bias &bias);

// exit, abort, ExitProcess, the runtimes' error reporters, decorated as C,
// stdcall or an import's name may be.
bool is_no_return_name(std::string_view name);

// Along one path of the flow walk: the bound check and the table address
// the instructions before an indirect jump set up.
class switch_tracker {
 public:
  void reset() { bound_age_ = table_age_ = compare_age_ = load_age_ = expired; }
  void observe(const instruction &insn);
  // The case targets of the indirect jump insn at ea, when it goes through
  // a table: every entry of a bounded one that lands in code, or, without a
  // bound, entries while they land in [lo, hi). A bound counts only from a
  // ja or jae right after its cmp, on the register that indexes the table.
  void cases(const instruction &insn, uint64_t ea, const reference_rules &rules, arch machine, uint64_t lo,
             uint64_t hi, std::vector<uint64_t> &out) const;

 private:
  static constexpr unsigned expired = 1000;
  uint64_t compared_ = 0, bound_ = 0, table_ = 0;
  // The registers compared and bounded (no_register: a memory operand), and
  // the index of the last indexed load (the x86-64 form reads its entry so).
  uint8_t compared_reg_ = no_register, bound_reg_ = no_register, load_index_ = no_register;
  unsigned compare_age_ = expired, bound_age_ = expired, table_age_ = expired, load_age_ = expired;
};

}  // namespace tessarin::analysis
