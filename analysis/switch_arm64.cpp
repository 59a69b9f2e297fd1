#include "analysis/switch_arm64.h"

#include <algorithm>

namespace tessarin::analysis {
namespace {

constexpr uint64_t max_cases = 4096;
constexpr uint64_t max_unbounded_cases = 512;
// How many instructions a bound check stays in force.
constexpr unsigned bound_reach = 24;

}  // namespace

void arm64_switch_tracker::reset() {
  for (reg_state &r : regs_) r = reg_state{};
  bound_ = index_bound{};
}

void arm64_switch_tracker::observe(const instruction &insn) {
  bound_.observe(insn);
  auto valid = [](uint8_t r) { return r < 31; };
  reg_state next;
  uint8_t dest = no_register;
  switch (insn.shape) {
    case insn_shape::load_indexed:
      if (valid(insn.op_source) && regs_[insn.op_source].what == held::address) {
        next = {held::entry, regs_[insn.op_source].address, 0, static_cast<uint8_t>(insn.shape_value & 0xFF),
                (insn.shape_value & 0x100) != 0, 0};
        dest = insn.op_register;
      }
      break;
    case insn_shape::add_scaled:
      if (valid(insn.op_source) && valid(insn.reg) && regs_[insn.op_source].what == held::address &&
          regs_[insn.reg].what == held::entry) {
        const reg_state &e = regs_[insn.reg];
        next = {held::target, e.address, regs_[insn.op_source].address, e.width, e.sign,
                static_cast<uint8_t>(insn.shape_value & 0xFF)};
        // An extension reads the entry's low bytes, signed or not; one wider
        // than the entry leaves it as loaded.
        const uint8_t ext = static_cast<uint8_t>(insn.shape_value >> 12 & 0xF);
        if (ext != 0 && ext <= e.width) {
          next.width = ext;
          next.sign = (insn.shape_value & 0x100) != 0;
        }
        dest = insn.op_register;
      }
      break;
    default:
      break;
  }
  if (insn.op == register_op::load_address) {
    next = {held::address, static_cast<uint64_t>(insn.op_immediate)};
    dest = insn.op_register;
  } else if (insn.op == register_op::add_address && valid(insn.op_source) &&
             regs_[insn.op_source].what == held::address) {
    next = {held::address, regs_[insn.op_source].address + static_cast<uint64_t>(insn.op_immediate)};
    dest = insn.op_register;
  }
  for (uint8_t r = 0; r < 31; ++r)
    if (insn.writes >> r & 1) regs_[r] = reg_state{};
  if (valid(dest)) regs_[dest] = next;
}

void arm64_switch_tracker::cases(const instruction &insn, const reference_rules &rules, uint64_t lo, uint64_t hi,
                                 std::vector<uint64_t> &out) const {
  if (insn.shape != insn_shape::jump_register || insn.reg >= 31) return;
  const reg_state &t = regs_[insn.reg];
  if (t.what != held::target || (t.width != 1 && t.width != 2 && t.width != 4 && t.width != 8)) return;
  const mapped_range *r = rules.map->find(t.address);
  if (!r || t.address < r->start) return;
  const bool bounded = bound_.bound_age <= bound_reach && bound_.bound != 0 && bound_.bound <= max_cases;
  const uint64_t room = (r->end - t.address) / t.width;
  const uint64_t count = std::min(bounded ? bound_.bound : max_unbounded_cases, room);
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t *p = r->bytes + (t.address - r->start) + i * t.width;
    uint64_t entry = 0;
    for (uint8_t k = 0; k < t.width; ++k) entry |= uint64_t{p[k]} << (8 * k);
    if (t.sign && t.width < 8 && (entry >> (8 * t.width - 1) & 1)) entry |= ~uint64_t{0} << (8 * t.width);
    const uint64_t target = t.base + (entry << t.shift);
    const mapped_range *c = rules.map->find(target);
    const bool in_code = c && c->executable && target < c->code_end && target % 4 == 0;
    if (bounded) {
      if (in_code) out.push_back(target);
      continue;
    }
    if (!in_code || target < lo || target >= hi) break;
    out.push_back(target);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

}  // namespace tessarin::analysis
