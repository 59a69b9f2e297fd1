#include "analysis/switch_arm.h"

#include <algorithm>

namespace tessarin::analysis {
namespace {

constexpr uint64_t max_cases = 4096;
constexpr uint64_t max_unbounded_cases = 512;
// How many instructions a bound check stays in force.
constexpr unsigned bound_reach = 24;

bool read_entry(const reference_rules &rules, uint64_t at, unsigned width, uint64_t &value) {
  const mapped_range *r = rules.map->find(at);
  if (!r || at + width > r->code_end || at + width > r->end) return false;
  value = 0;
  for (unsigned k = 0; k < width; ++k) value |= uint64_t{r->bytes[at - r->start + k]} << (8 * k);
  return true;
}

bool in_code(const reference_rules &rules, uint64_t ea) {
  const mapped_range *c = rules.map->find(ea);
  return c && c->executable && ea < c->code_end && ea % 2 == 0;
}

}  // namespace

void arm_switch_tracker::reset() {
  for (reg_state &r : regs_) r = reg_state{};
  bound_ = index_bound{};
}

void arm_switch_tracker::observe(const instruction &insn) {
  bound_.observe(insn);
  auto valid = [](uint8_t r) { return r < 16; };
  reg_state next;
  uint8_t dest = no_register;
  switch (insn.shape) {
    case insn_shape::load_indexed:
      if (valid(insn.op_source) && regs_[insn.op_source].what == held::address && insn.shape_value == 4 &&
          insn.op_immediate == 2) {
        next = {held::entry, regs_[insn.op_source].address, 4, insn.reg};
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
    next = {held::address, (regs_[insn.op_source].address + static_cast<uint64_t>(insn.op_immediate)) & 0xFFFFFFFFu};
    dest = insn.op_register;
  }
  for (uint8_t r = 0; r < 16; ++r)
    if (insn.writes >> r & 1) regs_[r] = reg_state{};
  if (valid(dest)) regs_[dest] = next;
}

uint64_t arm_switch_tracker::bound_for(uint8_t index, bool conditional) const {
  // ldrls pc, ...: the dispatch runs for an index up to what was compared.
  const index_bound &b = bound_;
  if (conditional && b.compare_age <= bound_reach && (b.compared_reg == index || b.compared_reg == no_register))
    return b.compared + 1 <= max_cases ? b.compared + 1 : 0;
  if (b.bound_age <= bound_reach && b.bound != 0 && b.bound <= max_cases &&
      (b.bound_reg == index || b.bound_reg == no_register || index == no_register))
    return b.bound;
  return 0;
}

void arm_switch_tracker::cases(const instruction &insn, uint64_t ea, const reference_rules &rules, uint64_t lo,
                               uint64_t hi, std::vector<uint64_t> &out, std::pair<uint64_t, uint64_t> &table) const {
  table = {0, 0};
  if (insn.shape != insn_shape::jump_table) return;
  const uint64_t kind = insn.shape_value & 0xFF;
  const bool conditional = (insn.shape_value & table_falls_through) != 0;
  const size_t first = out.size();
  if (conditional) out.push_back(ea + insn.length);
  auto reg = [&](uint8_t r) -> const reg_state * { return r < 16 ? &regs_[r] : nullptr; };
  uint64_t base = 0, start = 0, step = 0, scale = 1;
  uint8_t index = insn.reg;
  bool relative = true, offsets = true;
  switch (kind) {
    case table_bytes:
    case table_halfwords:
      if (insn.op_source != 15) return;
      base = start = insn.target;
      step = kind == table_bytes ? 1 : 2;
      scale = 2;
      break;
    case table_of_addresses:
      if (insn.op_immediate != 2) return;
      if (insn.op_source == 15) {
        start = insn.target;
      } else if (const reg_state *t = reg(insn.op_source); t && t->what == held::address) {
        start = t->address;
      } else {
        return;
      }
      step = 4;
      relative = false;
      break;
    case table_of_branches: {
      if (insn.op_immediate != 2) return;
      const uint64_t bound = bound_for(index, conditional);
      for (uint64_t i = 0; i < (bound ? bound : max_unbounded_cases); ++i) {
        const uint64_t at = insn.target + 4 * i;
        uint64_t word;
        // Without a bound, the branches of the table while there are some.
        if (!bound && (!read_entry(rules, at, 4, word) || (word & 0x0F000000) != 0x0A000000)) break;
        if (!in_code(rules, at)) break;
        out.push_back(at);
      }
      offsets = false;
      break;
    }
    case table_offset_added: {
      const reg_state *b = reg(insn.op_source), *e = reg(insn.reg);
      if (!b || !e || b->what != held::address || e->what != held::entry) return;
      base = b->address;
      start = e->address;
      index = e->index;
      step = 4;
      break;
    }
    default:
      return;
  }
  if (offsets) {
    const uint64_t bound = bound_for(index, conditional);
    uint64_t nearest = UINT64_MAX;  // the nearest case past the table: where an unbounded one ends
    uint64_t count = 0;
    for (uint64_t i = 0; i < (bound ? bound : max_unbounded_cases); ++i) {
      const uint64_t at = start + i * step;
      if (!bound && at + step > nearest) break;
      uint64_t entry;
      if (!read_entry(rules, at, static_cast<unsigned>(step), entry)) break;
      uint64_t target;
      if (relative) {
        if (step == 4) entry = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(entry)));
        target = (base + entry * scale) & 0xFFFFFFFFu;
      } else if (!rules.bias.to_host(entry & ~uint64_t{1}, target)) {
        if (!bound) break;
        ++count;
        continue;
      }
      target &= ~uint64_t{1};
      const bool code = in_code(rules, target);
      ++count;
      if (bound) {
        if (code) out.push_back(target);
        if (code && target > start) nearest = std::min(nearest, target);
        continue;
      }
      if (!code || target < lo || target >= hi) {
        --count;
        break;
      }
      out.push_back(target);
      if (target > start) nearest = std::min(nearest, target);
    }
    if (count != 0) table = {start, start + ((count * step + 1) & ~uint64_t{1})};
  }
  std::sort(out.begin() + static_cast<ptrdiff_t>(first), out.end());
  out.erase(std::unique(out.begin() + static_cast<ptrdiff_t>(first), out.end()), out.end());
}

}  // namespace tessarin::analysis
