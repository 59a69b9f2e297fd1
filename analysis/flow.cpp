#include "analysis/flow.h"

#include <array>
#include <cstring>

namespace tessarin::analysis {
namespace {

// A larger bound is not believed; the table is then read as an unbounded one, of at most
// max_unbounded_cases entries.
constexpr uint64_t max_cases = 4096;
constexpr uint64_t max_unbounded_cases = 512;
constexpr uint64_t near_the_jump = uint64_t{1} << 20;
// How many instructions a bound check or a table's lea stays in force.
constexpr unsigned bound_reach = 16;
constexpr unsigned table_reach = 8;

constexpr std::string_view no_return_names[] = {
    "exit", "_exit", "_Exit", "abort", "quick_exit", "__assert_fail", "__assert_rtn", "__stack_chk_fail",
    "__fortify_fail", "__chk_fail", "err", "errx", "verr", "verrx", "longjmp", "siglongjmp", "_longjmp",
    "__longjmp_chk", "pthread_exit", "__cxa_throw", "__cxa_rethrow", "__cxa_bad_cast", "__cxa_bad_typeid",
    "__cxa_call_unexpected", "__cxa_pure_virtual", "_Unwind_Resume", "__libc_start_main", "thrd_exit",
    "ExitProcess", "ExitThread", "FatalExit", "FatalAppExitA", "FatalAppExitW", "RaiseException",
    "RtlRaiseException", "TerminateProcess", "NtTerminateProcess", "RtlExitUserProcess", "RtlExitUserThread",
    "_assert", "_wassert", "_amsg_exit", "_cexit_noreturn", "__report_gsfailure", "_invalid_parameter_noinfo_noreturn",
    "_invoke_watson", "__fastfail", "_CxxThrowException", "__Xruntime_error", "__std_terminate", "terminate",
    "_ZSt9terminatev", "_ZSt17__throw_bad_allocv", "_ZSt19__throw_logic_errorPKc", "_ZSt20__throw_length_errorPKc",
    "_ZSt20__throw_out_of_rangePKc", "_ZSt24__throw_out_of_range_fmtPKcz", "_ZSt21__throw_bad_cast_v",
    "_ZSt16__throw_bad_castv", "_ZSt25__throw_bad_function_callv", "_ZSt28__throw_bad_array_new_lengthv",
    "__gnat_rcheck_CE_Explicit_Raise", "__gnat_raise_exception", "__gnat_last_chance_handler",
    "_gfortran_stop_string", "_gfortran_error_stop_string", "_gfortran_runtime_error", "_gfortran_os_error",
};

// Sorted, for a binary search: every function of a large binary is looked up.
const auto sorted_no_return_names = [] {
  std::array<std::string_view, std::size(no_return_names)> out;
  std::copy(std::begin(no_return_names), std::end(no_return_names), out.begin());
  std::sort(out.begin(), out.end());
  return out;
}();

constexpr size_t longest_no_return_name =
    std::max_element(std::begin(no_return_names), std::end(no_return_names),
                     [](std::string_view a, std::string_view b) { return a.size() < b.size(); })
        ->size();

}  // namespace

// Peels decorations from the outside in: __imp__ExitProcess@4 becomes _ExitProcess@4, then
// _ExitProcess, and the second pass finds ExitProcess.
bool is_no_return_name(std::string_view name) {
  // Import thunks and slots: __imp_NAME; 32-bit C: _NAME; stdcall: NAME@N.
  if (name.rfind("__imp_", 0) == 0) name.remove_prefix(6);
  if (const size_t at = name.rfind('@'); at != std::string_view::npos && at > 0) name = name.substr(0, at);
  // The name is tried as it stands first, because _exit and others are listed with their
  // underscore; at most one is taken off.
  for (int pass = 0; pass < 2; ++pass) {
    // The one extra character is the underscore the second pass may remove.
    if (name.size() > longest_no_return_name + 1) return false;
    if (std::binary_search(sorted_no_return_names.begin(), sorted_no_return_names.end(), name)) return true;
    if (name.empty() || name[0] != '_') break;
    name.remove_prefix(1);
  }
  return false;
}

std::vector<uint64_t> no_return_slots(const std::vector<uint64_t> &own, const address_bias &bias) {
  std::vector<uint64_t> out;
  for (uint64_t a : own)
    if (uint64_t host; bias.to_host(a, host)) out.push_back(host);
  return out;
}

// Restores the sorted order never_returns relies on for its binary search. It must not run while
// code walkers consult the facts.
void flow_facts::add(std::vector<uint64_t> more) {
  no_return.insert(no_return.end(), more.begin(), more.end());
  std::sort(no_return.begin(), no_return.end());
  no_return.erase(std::unique(no_return.begin(), no_return.end()), no_return.end());
}

bool flow_facts::call_ends_flow(const instruction &insn, const reference_rules &rules) const {
  if (no_return.empty()) return false;
  if (insn.flow == flow_kind::call) return never_returns(insn.target);
  if ((insn.shape != insn_shape::call_memory && insn.shape != insn_shape::jump_memory) || insn.ref_count == 0)
    return false;
  uint64_t slot;
  return resolve_reference(rules, insn.refs[0], slot) && never_returns(slot);
}

// Each age counts instructions since its fact was seen, so ageing comes before recording: a cmp is
// at 0 when seen and at 1 for the very next instruction.
void switch_tracker::observe(const instruction &insn) {
  ++compare_age_;
  ++bound_age_;
  ++table_age_;
  ++load_age_;
  switch (insn.shape) {
    case insn_shape::compare_immediate:
      compared_ = insn.shape_value;
      compared_reg_ = insn.reg;
      compare_age_ = 0;
      break;
    case insn_shape::above:
    case insn_shape::above_or_equal:
      if (compare_age_ == 1) {
        // The bound is a count of cases: cmp eax, 5 with ja lets 0 to 5 through, so 6; with jae, 0
        // to 4, so 5.
        bound_ = compared_ + (insn.shape == insn_shape::above ? 1 : 0);
        bound_reg_ = compared_reg_;
        bound_age_ = 0;
      }
      break;
    case insn_shape::other:
      if (insn.reg != no_register) {
        load_index_ = insn.reg;
        load_age_ = 0;
      }
      break;
    case insn_shape::lea:
      if (insn.ref_count != 0 && insn.refs[0].kind == operand_ref_kind::relative_memory) {
        table_ = insn.refs[0].value;
        table_age_ = 0;
      }
      break;
    default:
      break;
  }
}

void switch_tracker::cases(const instruction &insn, uint64_t ea, const reference_rules &rules, arch machine,
                           uint64_t lo, uint64_t hi, std::vector<uint64_t> &out) const {
  uint64_t table = 0;
  uint64_t entry_size = 0;
  uint8_t index = no_register;
  bool relative = false;  // entries relative to the table (x86-64 PIC)
  if (insn.shape == insn_shape::jump_memory && insn.ref_count != 0 &&
      insn.refs[0].kind == operand_ref_kind::absolute_memory && insn.shape_value == pointer_size(machine)) {
    if (!rules.bias.to_host(insn.refs[0].value, table)) return;
    entry_size = insn.shape_value;
    index = insn.reg;
  } else if (insn.shape == insn_shape::jump_register && machine == arch::x86_64 && table_age_ <= table_reach) {
    table = table_;
    entry_size = 4;
    relative = true;
    if (load_age_ <= table_reach) index = load_index_;
  } else {
    return;
  }
  const mapped_range *r = rules.map->find(table);
  if (!r) return;
  // A compare of memory (unoptimised code keeps the index there) cannot be
  // matched to a register; it is taken as the index's.
  const bool same_index = bound_reg_ == no_register || bound_reg_ == index;
  const bool bounded = bound_age_ <= bound_reach && bound_ != 0 && bound_ <= max_cases && same_index;
  const uint64_t room = (r->end - table) / entry_size;
  const uint64_t count = std::min(bounded ? bound_ : max_unbounded_cases, room);
  // A table of addresses the binary relocates is as long as its marked words.
  const bool marked = !relative && rules.pointers && rules.pointers->known;
  for (uint64_t i = 0; i < count; ++i) {
    if (marked && !bounded && !rules.pointers->marked(table + i * entry_size)) break;
    const uint8_t *p = r->bytes + (table - r->start) + i * entry_size;
    uint64_t target = 0;
    if (relative) {
      int32_t delta;
      std::memcpy(&delta, p, 4);
      target = table + static_cast<uint64_t>(int64_t{delta});
    } else {
      uint64_t own = 0;
      std::memcpy(&own, p, entry_size);
      if (!rules.bias.to_host(own, target)) {
        if (bounded) continue;
        break;
      }
    }
    const mapped_range *t = rules.map->find(target);
    const bool in_code = t && t->executable && target < t->code_end;
    if (bounded) {
      if (in_code) out.push_back(target);
      continue;
    }
    const uint64_t distance = target > ea ? target - ea : ea - target;
    if (!in_code || target < lo || target >= hi || distance > near_the_jump) break;
    out.push_back(target);
  }
}

}  // namespace tessarin::analysis
