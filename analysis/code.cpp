#include "analysis/code.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>

namespace tessarin::analysis {
namespace {

constexpr uint8_t seen_head = 1;
constexpr uint8_t seen_inside = 2;
// A flow walk keeps at most this many decoded heads for its visit in address
// order, and decodes the rest again there: hand-written code may hold one
// walk of a million instructions, on every thread at once.
constexpr uint16_t max_kept_heads = 1024;
constexpr uint16_t decode_again = UINT16_MAX;
// The most the plug-in reads of a string: a copy's later load lies within it.
constexpr uint32_t copy_reach = 64;

}  // namespace

void decoded_code::append(const decoded_code &from, const mark &begin, const mark &end) {
  uint64_t ea = begin.next;
  for (size_t i = begin.heads; i < end.heads;) {
    uint8_t b = from.heads_[i++];
    if (b == 0) {
      const varint_result gap = decode_varint(std::span<const uint8_t>(from.heads_).subspan(i));
      ea += gap.value;
      i += gap.length;
      b = from.heads_[i++];
    }
    add_head(ea, b);
    ea += b;
  }
  auto slice = [](std::vector<uint32_t> &to, const std::vector<uint32_t> &v, size_t a, size_t b) {
    to.insert(to.end(), v.begin() + static_cast<ptrdiff_t>(a), v.begin() + static_cast<ptrdiff_t>(b));
  };
  slice(ref_from, from.ref_from, begin.refs, end.refs);
  slice(ref_to, from.ref_to, begin.refs, end.refs);
  slice(not_strings, from.not_strings, begin.not_strings, end.not_strings);
  slice(utf16_only, from.utf16_only, begin.utf16_only, end.utf16_only);
  slice(addressed, from.addressed, begin.addressed, end.addressed);
  lengths.insert(lengths.end(), from.lengths.begin() + static_cast<ptrdiff_t>(begin.lengths),
                 from.lengths.begin() + static_cast<ptrdiff_t>(end.lengths));
  copies.insert(copies.end(), from.copies.begin() + static_cast<ptrdiff_t>(begin.copies),
                from.copies.begin() + static_cast<ptrdiff_t>(end.copies));
  exits.insert(exits.end(), from.exits.begin() + static_cast<ptrdiff_t>(begin.exits),
               from.exits.begin() + static_cast<ptrdiff_t>(end.exits));
}

// The end of a sized function, cut at its limit and at the file's bytes: start 0x1000, size 0x80
// and limit 0x1060 give 0x1060. A start outside executable code gives f.start, an empty range.
uint64_t code_walker::sized_end(const function_plan &f) const {
  const mapped_range *r = rules_.map->find(f.start);
  if (!r || !r->executable) return f.start;
  const uint64_t limit = std::min(f.limit, r->code_end);
  if (limit <= f.start) return f.start;
  return std::min(f.start + f.size, limit);
}

template <typename Visit>
uint64_t code_walker::walk(const function_plan &f, Visit &&visit) {
  met_.clear();
  const mapped_range *r = rules_.map->find(f.start);
  if (!r || !r->executable) return f.start;
  const uint64_t limit = std::min(f.limit, r->code_end);
  if (limit <= f.start) return f.start;
  const uint8_t *base = r->bytes - r->start;  // indexed by host address
  const uint64_t max_instruction = traits_.max_instruction;
  instruction insn;
  dec_.enter(f.start, base + f.start, limit - f.start);

  if (f.size != 0) {
    const uint64_t end = sized_end(f);
    uint64_t ea = f.start;
    if (arm32_) {
      inline_data_.clear();
      arm_switch_.reset();
    }
    while (ea < end) {
      if (arm32_ && skip_inline_data(ea)) continue;
      // Undecodable bytes (data, padding) are stepped over one at a time.
      if (!dec_.decode(base + ea, std::min(max_instruction, end - ea), ea, insn)) {
        ea += traits_.alignment;
        continue;
      }
      if (arm32_) note_inline_data(insn, ea, f, end);
      visit(ea, insn);
      ea += insn.length;
    }
    return end;
  }

  const uint64_t span = limit - f.start;
  uint64_t reached = f.start;
  leaves_ = false;
  pending_.clear();
  heads_.clear();
  pending_.push_back(f.start);
  while (!pending_.empty()) {
    uint64_t ea = pending_.back();
    pending_.pop_back();
    if (arm32_)
      arm_switch_.reset();
    else if (traits_.tracks_address_registers)
      arm64_switch_.reset();
    else
      switch_.reset();
    while (true) {
      if (ea < f.start || ea >= limit) {
        leaves_ = true;  // a jump out, or running into what follows
        break;
      }
      const uint64_t i = ea - f.start;
      const uint64_t avail = std::min(max_instruction, limit - ea);
      if (state_.size() < i + avail) {
        state_.resize(std::min(span, std::max<uint64_t>(i + 64, state_.size() * 2)), 0);
        slot_.resize(state_.size());
      }
      if (state_[i] != 0) break;
      if (shared_ && shared_->has(ea)) {
        met_.push_back(ea);
        break;
      }
      if (!dec_.decode(base + ea, avail, ea, insn)) {
        leaves_ = true;
        break;
      }
      // An instruction overlapping one already taken is not a head of ours.
      bool overlaps = false;
      for (uint64_t k = 1; k < insn.length; ++k) overlaps |= state_[i + k] != 0;
      if (overlaps) break;
      state_[i] = seen_head;
      if (shared_) shared_->add(ea);
      if (heads_.size() < max_kept_heads) {
        slot_[i] = static_cast<uint16_t>(heads_.size());
        heads_.push_back(insn);
      } else {
        slot_[i] = decode_again;
      }
      std::fill(state_.begin() + static_cast<ptrdiff_t>(i + 1), state_.begin() + static_cast<ptrdiff_t>(i + insn.length), seen_inside);
      reached = std::max(reached, ea + insn.length);
      if (arm32_) reached = std::max(reached, mark_pool(insn, ea, f.start, limit));
      const uint64_t next = ea + insn.length;
      if (path_ends_at(insn, ea, f, limit)) break;
      if (insn.flow == flow_kind::jump) {
        ea = insn.target;
        continue;
      }
      if (insn.flow == flow_kind::branch) pending_.push_back(insn.target);
      ea = next;
    }
  }
  std::sort(met_.begin(), met_.end());
  // Heads in address order.
  const uint64_t used = reached - f.start;
  for (uint64_t i = 0; i < used; ++i) {
    if (state_[i] != seen_head) continue;
    const uint64_t ea = f.start + i;
    if (slot_[i] != decode_again) {
      visit(ea, heads_[slot_[i]]);
    } else {
      // It decoded here before, from the same bytes.
      dec_.decode(base + ea, std::min(max_instruction, limit - ea), ea, insn);
      visit(ea, insn);
    }
  }
  std::fill(state_.begin(), state_.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(used, state_.size())), 0);
  return reached;
}

bool code_walker::path_ends_at(const instruction &insn, uint64_t ea, const function_plan &f, uint64_t limit) {
  const bool load_store = traits_.tracks_address_registers;
  if (arm32_)
    arm_switch_.observe(insn);
  else if (load_store)
    arm64_switch_.observe(insn);
  else
    switch_.observe(insn);
  if (insn.flow == flow_kind::stop) {
    if (insn.shape == insn_shape::jump_table) {
      cases_.clear();
      std::pair<uint64_t, uint64_t> table;
      arm_switch_.cases(insn, ea, rules_, f.start, limit, cases_, table);
      if (cases_seen_) cases_seen_->insert(cases_seen_->end(), cases_.begin(), cases_.end());
      if (cases_.empty()) leaves_ = true;
      pending_.insert(pending_.end(), cases_.begin(), cases_.end());
    } else if (insn.shape == insn_shape::jump_memory || insn.shape == insn_shape::jump_register) {
      cases_.clear();
      if (load_store)
        arm64_switch_.cases(insn, rules_, f.start, limit, cases_);
      else
        switch_.cases(insn, ea, rules_, machine_, f.start, limit, cases_);
      if (cases_seen_) cases_seen_->insert(cases_seen_->end(), cases_.begin(), cases_.end());
      // An indirect jump through no table may be a tail call, unless it
      // goes through the slot of an import that never returns.
      if (cases_.empty() && !flow_.call_ends_flow(insn, rules_)) leaves_ = true;
      pending_.insert(pending_.end(), cases_.begin(), cases_.end());
    } else if (insn.shape == insn_shape::ret) {
      leaves_ = true;
    }
    return true;
  }
  return (insn.flow == flow_kind::call || insn.shape == insn_shape::call_memory) && flow_.call_ends_flow(insn, rules_);
}

struct code_walker::emitting {
  emitting(code_walker &w, decoded_code &o, const function_plan &f)
      : walker(w), out(o), next_ea(f.start), start(f.start), limit(f.limit) {}
  code_walker &walker;
  decoded_code &out;
  uint64_t next_ea;
  uint64_t start, limit;
  got_tracking got{};
  address_registers held{};
  arm_registers values{};
  // The data address each register last took by lea, and the
  // instructions since.
  uint32_t taken[16] = {};
  unsigned taken_age[16] = {};
  unsigned heads = 0;
  uint8_t last_taken = no_register;
  size_t first_ref = out.ref_to.size();

  void operator()(uint64_t ea, const instruction &insn) {
    if (walker.arm32_) {
      out.add_head(ea, insn.length);
      if (ea != next_ea) values.forget();
      next_ea = ea + insn.length;
      walker.add_arm_references(insn, ea, values, out);
      if (insn.flow == flow_kind::branch && (insn.target < start || insn.target >= limit))
        out.exits.emplace_back(static_cast<uint32_t>(start), static_cast<uint32_t>(insn.target));
      return;
    }
    if (walker.traits_.tracks_address_registers) {
      out.add_head(ea, insn.length);
      if (ea != next_ea) held.known = 0;
      next_ea = ea + insn.length;
      walker.add_held_references(insn, ea, held, out);
      if (insn.flow == flow_kind::branch && (insn.target < start || insn.target >= limit))
        out.exits.emplace_back(static_cast<uint32_t>(start), static_cast<uint32_t>(insn.target));
      return;
    }
    out.add_head(ea, insn.length);
    if (walker.rules_.got_relative) {
      // A path that starts elsewhere comes from where the GOT registers hold.
      if (ea != next_ea) got.path_starts();
      next_ea = ea + insn.length;
    }
    const size_t refs = out.ref_to.size(), addressed = out.addressed.size();
    walker.add_references(insn, ea, got, out);
    if (out.ref_to.size() > refs && insn.shape != insn_shape::lea) {
      bool wide_read = false;
      for (uint8_t k = 0; k < insn.ref_count; ++k) wide_read |= insn.refs[k].width >= 8;
      if (wide_read)
        for (size_t k = refs; k < out.ref_to.size(); ++k) walker.reads_.emplace_back(out.ref_from[k], out.ref_to[k]);
    }
    if (walker.rules_.literals != literal_convention::none) literal_length(insn, refs, addressed);
    if (walker.rules_.got_relative) walker.track_got(insn, ea, got);
    if (insn.flow == flow_kind::branch && (insn.target < start || insn.target >= limit))
      out.exits.emplace_back(static_cast<uint32_t>(start), static_cast<uint32_t>(insn.target));
  }

  // lea reg, literal, then mov of its length into the argument register
  // after reg within a few instructions, or into memory (a stack slot)
  // within two: how Go and Rust pass a string.
  void literal_length(const instruction &insn, size_t refs, size_t addressed) {
    constexpr uint64_t max_literal = 1u << 16;
    constexpr unsigned register_reach = 8, memory_reach = 3;
    ++heads;
    if (insn.shape == insn_shape::lea && insn.op_register < 16) {
      const bool literal = out.addressed.size() == addressed + 1 && out.ref_to.size() == refs + 1;
      taken[insn.op_register] = literal ? out.addressed.back() : 0;
      taken_age[insn.op_register] = heads;
      last_taken = literal ? insn.op_register : no_register;
      return;
    }
    if (insn.shape != insn_shape::move_immediate || insn.shape_value == 0 || insn.shape_value > max_literal) return;
    uint8_t from = no_register;
    if (insn.op_register < 16) {
      from = address_register(insn.op_register);
      // A pair returned: rax and rdx.
      if (walker.rules_.literals == literal_convention::c && insn.op_register == 2 && taken[0] != 0 &&
          (from == no_register || taken[from] == 0 || taken_age[0] > taken_age[from]))
        from = 0;
      if (from == no_register || heads - taken_age[from] > register_reach) return;
    } else {
      from = last_taken;
      if (from == no_register || heads - taken_age[from] > memory_reach) return;
    }
    if (taken[from] == 0) return;
    out.lengths.emplace_back(taken[from], static_cast<uint32_t>(insn.shape_value));
    taken[from] = 0;
  }

  // A wide read a little past another of the function's references may be
  // the second half of a copy of the text there.
  void finish() {
    if (walker.reads_.empty()) return;
    std::vector<uint32_t> &targets = walker.function_targets_;
    targets.assign(out.ref_to.begin() + static_cast<ptrdiff_t>(first_ref), out.ref_to.end());
    std::sort(targets.begin(), targets.end());
    for (auto [from, t] : walker.reads_) {
      auto below = std::lower_bound(targets.begin(), targets.end(), t);
      if (below != targets.begin() && t - *(below - 1) < copy_reach) out.copies.push_back({from, t, *(below - 1)});
    }
    walker.reads_.clear();
  }

  // The argument register before reg in the convention's order, or none.
  uint8_t address_register(uint8_t reg) const {
    // rax rbx rcx rdi rsi r8 r9 r10 r11 / rdi rsi rdx rcx r8 r9
    static constexpr uint8_t go[16] = {no_register, 3, no_register, 0, no_register, no_register, 7, 1,
                                       6,           8, 9,           10, no_register, no_register, no_register, no_register};
    static constexpr uint8_t c[16] = {no_register, 2, 6, no_register, no_register, no_register, 7, no_register,
                                      1,           8, no_register, no_register, no_register, no_register, no_register, no_register};
    return walker.rules_.literals == literal_convention::go ? go[reg] : c[reg];
  }
};

discovered code_walker::discover(const function_plan &f, std::vector<uint64_t> &calls, std::vector<uint64_t> &jumps,
                                 std::vector<uint64_t> &pointed, decoded_code *emitted,
                                 std::vector<uint64_t> *cases, entry_watch *entries) {
  cases_seen_ = cases;
  uint64_t falls_to = f.start;  // where the head before falls through to, if it does
  auto watched = [&](uint64_t ea) {
    if (ea != f.start && std::binary_search(entries->starts->begin(), entries->starts->end(), ea))
      entries->entered.push_back(ea);
  };
  const uint64_t end = f.size ? std::min(f.start + f.size, f.limit) : f.limit;
  discovered out;
  std::optional<emitting> emit_head;
  if (emitted && f.size != 0) emit_head.emplace(*this, *emitted, f);
  address_registers held{};
  arm_registers values{};
  uint64_t next_ea = f.start;
  out.end = walk(f, [&](uint64_t ea, const instruction &insn) {
    if (emit_head) (*emit_head)(ea, insn);
    if (entries) {
      if (ea == falls_to) watched(ea);
      // A conditional jump back is a loop's; one forward, to code padding
      // does not open, goes on in the body (forward over padding, it may be
      // a tail call).
      if (insn.flow == flow_kind::branch && (insn.target < ea || !opens_function(insn.target)))
        watched(insn.target);
      // A start inside an instruction.
      const std::vector<uint64_t> &starts = *entries->starts;
      for (auto it = std::upper_bound(starts.begin(), starts.end(), ea);
           it != starts.end() && *it < ea + insn.length; ++it)
        entries->entered.push_back(*it);
      // After a call, what follows may start a function when the call never
      // returns; unaligned, it is the call's return address, whether or not
      // the call is known to return.
      const bool call = insn.flow == flow_kind::call || insn.shape == insn_shape::call_memory;
      const uint64_t next = ea + insn.length;
      if (call && next % 16 != 0) watched(next);
      const bool falls = insn.flow == flow_kind::branch || (insn.flow == flow_kind::next && !call);
      falls_to = falls ? next : 0;
      // Falling into what an earlier walk took enters it as running on would.
      if (falls && std::binary_search(met_.begin(), met_.end(), next)) watched(next);
    }
    if (arm32_) {
      // A code address built in a register or read from a pool: a function pointer taken.
      if (ea != next_ea) values.forget();
      next_ea = ea + insn.length;
      arm_registers::reading read;
      values.step(insn, rules_, read);
      for (uint8_t k = 0; k < read.count; ++k)
        if (const mapped_range *r = rules_.map->find(read.at[k]); r && r->executable && read.width[k] == 0)
          pointed.push_back(read.at[k]);
    } else if (traits_.tracks_address_registers) {
      // adrp + add of a code address: a function pointer taken.
      if (ea != next_ea) held.known = 0;
      next_ea = ea + insn.length;
      if (insn.op == register_op::add_address && insn.op_source < 31 && (held.known >> insn.op_source & 1)) {
        const uint64_t host = held.value[insn.op_source] + static_cast<uint64_t>(insn.op_immediate);
        if (const mapped_range *r = rules_.map->find(host); r && r->executable) pointed.push_back(host);
      }
      held.step(insn);
    }
    for (uint8_t k = 0; k < insn.ref_count; ++k) {
      const operand_ref &ref = insn.refs[k];
      uint64_t host;
      if (ref.kind == operand_ref_kind::relative_memory && insn.shape == insn_shape::lea)
        host = ref.value;
      else if (ref.kind != operand_ref_kind::immediate || !rules_.immediates_are_addresses ||
               !rules_.bias.to_host(ref.value, host))
        continue;
      const mapped_range *r = rules_.map->find(host);
      if (r && r->executable) pointed.push_back(host);
    }
    switch (insn.flow) {
      case flow_kind::call:
        // call $+5 reads the instruction pointer; it starts no function.
        if (insn.target != ea + insn.length) calls.push_back(insn.target);
        break;
      case flow_kind::jump:
      case flow_kind::branch:
        // A jump out of the function is a tail call.
        if (insn.target < f.start || insn.target >= end) jumps.push_back(insn.target);
        break;
      default:
        break;
    }
  });
  if (emit_head) emit_head->finish();
  cases_seen_ = nullptr;
  out.returns = f.size != 0 || leaves_ || out.end == f.start;
  return out;
}

uint64_t code_walker::body_end(const function_plan &f, std::vector<uint64_t> *walked,
                               std::vector<uint64_t> *jumped) {
  struct head {
    uint64_t ea, next, target;  // target: of a jump, else 0
  };
  std::vector<head> heads;
  walk(f, [&](uint64_t ea, const instruction &insn) {
    const bool jump = insn.flow == flow_kind::jump || insn.flow == flow_kind::branch;
    heads.push_back({ea, ea + insn.length, jump ? insn.target : 0});
  });
  if (walked) {
    walked->clear();
    for (const head &h : heads) walked->push_back(h.ea);
  }
  if (jumped) jumped->clear();
  uint64_t end = f.start;
  for (const head &h : heads) {
    if (h.ea > end && padding_then_code(end, h.ea)) break;
    end = std::max(end, h.next);
    if (jumped && h.target != 0) jumped->push_back(h.target);
  }
  return end;
}

bool code_walker::padding_then_code(uint64_t from, uint64_t to) {
  // Bytes a walk passed over are its own (after a call that never returns,
  // say) unless padding closes them and other code follows.
  uint64_t p = past_padding(from, to);
  if (p == from) {
    const uint64_t tail = padding_after(from, to);
    if (tail == from) return false;
    p = past_padding(tail, to);
  }
  return p < to;
}

// Finds the record of a range by its start, or creates one with a bit for each address up to
// code_end, rounded up to whole words: 130 bytes take 3 words.
sweep_memo::range_paths &sweep_memo::paths(const mapped_range &r) {
  for (auto &[start, p] : ranges_)
    if (start == r.start) return p;
  ranges_.emplace_back(r.start, range_paths{});
  ranges_.back().second.on_path.assign((r.code_end - r.start + 63) / 64, 0);
  return ranges_.back().second;
}

void sweep_memo::join(part &p) {
  size_t from = 0;
  for (const part::sweep &s : p.sweeps_) {
    s.paths->swept.push_back(s.swept);
    s.paths->calls.insert(s.paths->calls.end(), p.calls_.begin() + static_cast<ptrdiff_t>(from),
                          p.calls_.begin() + static_cast<ptrdiff_t>(s.calls_end));
    from = s.calls_end;
  }
  p.sweeps_.clear();
  p.calls_.clear();
}

void code_walker::sweep(uint64_t start, uint64_t end, std::vector<uint64_t> &calls, sweep_memo::part *memo) {
  const mapped_range *r = rules_.map->find(start);
  if (!r || !r->executable) return;
  end = std::min(end, r->code_end);
  if (start >= end) return;
  dec_.enter(start, r->bytes + (start - r->start), end - start);
  sweep_memo::range_paths *paths = nullptr;
  if (memo)
    for (auto &[at, p] : memo->memo_.ranges_)
      if (at == r->start) paths = &p;
  const bool recording = paths && !memo->memo_.replaying_;
  bool replaying = false;
  if (paths && memo->memo_.replaying_) {
    // Only within one recorded sweep: its path is the only one there.
    auto it = std::upper_bound(paths->swept.begin(), paths->swept.end(), std::make_pair(start, UINT64_MAX));
    replaying = it != paths->swept.begin() && end <= (it - 1)->second;
  }
  auto on_path = [&](uint64_t ea) {
    return (paths->on_path[(ea - r->start) / 64] >> ((ea - r->start) % 64)) & 1;
  };
  // Up to here an instruction decodes whole, however long: in this sweep,
  // and in the recorded one whose end is no nearer.
  const uint64_t max_instruction = traits_.max_instruction;
  const uint64_t whole = end >= start + max_instruction ? end - max_instruction : start;
  instruction insn;
  for (uint64_t ea = start; ea < end;) {
    if (replaying && ea <= whole && on_path(ea)) {
      uint64_t next = whole + 1;
      while (next < end && !on_path(next)) ++next;
      auto from = std::lower_bound(paths->calls.begin(), paths->calls.end(), std::make_pair(ea, uint64_t{0}));
      for (; from != paths->calls.end() && from->first < next; ++from) calls.push_back(from->second);
      ea = next;
      continue;
    }
    // Sweeps of neighbouring gaps on other threads may share the word.
    if (recording)
      std::atomic_ref<uint64_t>(paths->on_path[(ea - r->start) / 64])
          .fetch_or(uint64_t{1} << ((ea - r->start) % 64), std::memory_order_relaxed);
    if (!dec_.decode(r->bytes + (ea - r->start), std::min(max_instruction, end - ea), ea, insn)) {
      ea += traits_.alignment;
      continue;
    }
    if (insn.flow == flow_kind::call && insn.target != ea + insn.length) {
      calls.push_back(insn.target);
      if (recording) memo->calls_.emplace_back(ea, insn.target);
    }
    ea += insn.length;
  }
  if (recording) memo->sweeps_.push_back({paths, {start, end}, memo->calls_.size()});
}

namespace {

// The bytes of padding at p, none when it starts something else: an int3 or
// nop, a run of zero fill, a multi-byte nop.
uint64_t padding_at(const uint8_t *p, uint64_t avail) {
  if (avail == 0) return 0;
  if (p[0] == 0xCC || p[0] == 0x90) return 1;
  if (p[0] == 0 && (avail < 2 || p[1] == 0)) return avail < 2 ? 1 : 2;
  // 32-bit code pads with a register loaded with its own address (lea esi,
  // [esi + 0]; lea esi, [esi + eiz + 0]) and mov esi, esi.
  if (avail >= 2 && p[0] == 0x89 && p[1] == 0xF6) return 2;
  if (avail >= 3 && p[0] == 0x8D) {
    const uint8_t mod = p[1] >> 6, reg = (p[1] >> 3) & 7, rm = p[1] & 7;
    if (mod != 1 && mod != 2) return 0;
    uint64_t at = 2;
    if (rm == 4) {
      // A SIB byte with no index and the register as base.
      if ((p[2] & 7) != reg || ((p[2] >> 3) & 7) != 4) return 0;
      at = 3;
    } else if (rm != reg) {
      return 0;
    }
    const uint64_t disp = mod == 1 ? 1 : 4;
    if (avail < at + disp) return 0;
    for (uint64_t k = 0; k < disp; ++k)
      if (p[at + k] != 0) return 0;
    return at + disp;
  }
  return 0;
}

bool multi_byte_nop(const uint8_t *p, uint64_t avail) {
  return (avail >= 2 && ((p[0] == 0x66 && p[1] == 0x90) || (p[0] == 0x0F && p[1] == 0x1F))) ||
         (avail >= 3 && p[0] == 0x66 && p[1] == 0x0F && p[2] == 0x1F);
}

}  // namespace

uint64_t code_walker::past_padding(uint64_t ea, uint64_t end) {
  const mapped_range *r = rules_.map->find(ea);
  if (!r || !r->executable) return ea;
  end = std::min(end, r->code_end);
  if (traits_.padding) {
    // Whole padding instructions, on their grid.
    while (ea < end && traits_.padding(r->bytes + (ea - r->start), end - ea)) ea += traits_.alignment;
    return std::min(ea, end);
  }
  const uint64_t max_instruction = traits_.max_instruction;
  instruction insn;
  while (ea < end) {
    const uint8_t *p = r->bytes + (ea - r->start);
    const uint64_t avail = end - ea;
    // Zero fill up to an aligned start, however short.
    uint64_t zeros = 0;
    while (zeros < avail && p[zeros] == 0) ++zeros;
    if (zeros != 0 && (zeros >= 2 || (ea + zeros) % 4 == 0)) {
      ea += zeros;
      continue;
    }
    if (const uint64_t n = padding_at(p, avail)) {
      ea += n;
      continue;
    }
    // A short jump over the padding it starts (an assembler's long alignment).
    if (p[0] == 0xEB && p[1] != 0 && p[1] < 0x80 && 2 + uint64_t{p[1]} <= avail &&
        std::all_of(p + 2, p + 2 + p[1], [](uint8_t b) { return b == 0x90 || b == 0xCC || b == 0; })) {
      ea += 2 + uint64_t{p[1]};
      continue;
    }
    // A nop lengthened by prefixes: 66 90, 0F 1F /0, 66 2E 0F 1F 84 ...
    uint64_t k = 0;
    while (k < avail && k < 8 && (p[k] == 0x66 || p[k] == 0x2E)) ++k;
    const bool nop = (k > 0 && k < avail && p[k] == 0x90) || (k + 1 < avail && p[k] == 0x0F && p[k + 1] == 0x1F);
    if (!nop || !dec_.decode(p, std::min(max_instruction, avail), ea, insn)) break;
    ea += insn.length;
  }
  return ea;
}

bool code_walker::opens_function(uint64_t ea) const {
  if (ea % 16 == 0) return true;
  const mapped_range *r = rules_.map->find(ea);
  if (!r || ea <= r->start) return true;
  // Two bytes of it: one int3 after a call is a trap.
  if (ea < r->start + 2) return true;
  const uint8_t *p = r->bytes + (ea - r->start);
  auto padding = [](uint8_t b) { return b == 0xCC || b == 0x90 || b == 0; };
  return padding(p[-1]) && padding(p[-2]);
}

uint64_t code_walker::padding_after(uint64_t ea, uint64_t end) {
  const mapped_range *r = rules_.map->find(ea);
  if (!r || !r->executable) return ea;
  end = std::min(end, r->code_end);
  constexpr unsigned max_instructions = 8;
  instruction insn;
  uint64_t at = ea;
  for (unsigned n = 0; n < max_instructions && at < end; ++n) {
    if (!dec_.decode(r->bytes + (at - r->start), std::min<uint64_t>(traits_.max_instruction, end - at), at, insn)) return ea;
    at += insn.length;
    if (at < end && past_padding(at, end) != at) return at;
  }
  return ea;
}

bool code_walker::plausible_start(uint64_t ea, start_check check) {
  // Code reached from nothing must show its end; a long body may take a while to.
  const unsigned max_checked = check == start_check::reaches_end ? 1024 : 64;
  const mapped_range *r = rules_.map->find(ea);
  if (!r || !r->executable || ea >= r->code_end) return false;
  const uint8_t *p = r->bytes + (ea - r->start);
  const uint64_t avail = r->code_end - ea;
  dec_.enter(ea, p, avail);
  if (traits_.padding ? traits_.padding(p, avail) : (padding_at(p, avail) != 0 || multi_byte_nop(p, avail)))
    return false;
  const uint64_t max_instruction = traits_.max_instruction;
  instruction insn;
  uint64_t branched_to = 0;  // where the conditional jump before this instruction goes
  bool after_call = false;
  for (unsigned n = 0; n < max_checked && ea < r->code_end; ++n) {
    if (!dec_.decode(r->bytes + (ea - r->start), std::min(max_instruction, r->code_end - ea), ea, insn)) return false;
    const bool trap = insn.flow == flow_kind::stop && insn.shape == insn_shape::other;
    // A trap the code branches over is an assertion, not where it ends.
    if (trap && branched_to == ea + insn.length) {
      ea += insn.length;
      branched_to = 0;
      continue;
    }
    if (insn.flow == flow_kind::stop || insn.flow == flow_kind::jump)
      return !trap || after_call || check == start_check::may_trap;
    // A call that never returns ends it, as a trap after any call does.
    if (flow_.call_ends_flow(insn, rules_)) return true;
    branched_to = insn.flow == flow_kind::branch ? insn.target : 0;
    after_call = insn.flow == flow_kind::call || insn.shape == insn_shape::call_memory;
    ea += insn.length;
  }
  return check != start_check::reaches_end;
}

namespace {

constexpr uint16_t caller_saved = 1u << 0 | 1u << 1 | 1u << 2;  // eax, ecx, edx

// __x86.get_pc_thunk.REG: mov (%esp), REG; ret. Returns REG or no_register.
uint8_t pc_thunk_register(const address_map &map, uint64_t ea) {
  const mapped_range *r = map.find(ea);
  if (!r || !r->executable || ea + 4 > r->code_end) return no_register;
  const uint8_t *p = r->bytes + (ea - r->start);
  // The mask ignores the register field of the ModRM byte. For 8B 1C 24 C3, 0x1C & 0xC7 is 0x04
  // and the field is 3, which is ebx. Field 4 would be esp itself and is refused.
  if (p[0] != 0x8B || (p[1] & 0xC7) != 0x04 || p[2] != 0x24 || p[3] != 0xC3) return no_register;
  const uint8_t reg = (p[1] >> 3) & 7;
  return reg == 4 ? no_register : reg;
}

// A PLT entry of position-independent code, which jumps through the GOT in
// ebx: jmp *disp(%ebx), perhaps after endbr32.
bool plt_through_ebx(const address_map &map, uint64_t ea) {
  const mapped_range *r = map.find(ea);
  // Ten bytes are a four-byte endbr32 and a six-byte jmp, so the reads below stay within the range
  // in either form.
  if (!r || !r->executable || ea + 10 > r->code_end) return false;
  const uint8_t *p = r->bytes + (ea - r->start);
  if (p[0] == 0xF3 && p[1] == 0x0F && p[2] == 0x1E && p[3] == 0xFB) p += 4;
  // 0xA3 is the form with a 32-bit displacement, 0x63 the one with 8 bits.
  return p[0] == 0xFF && (p[1] == 0xA3 || p[1] == 0x63);
}

}  // namespace

bool code_walker::got_tracking::slot_set::has(int64_t offset) const {
  for (uint8_t k = 0; k < count; ++k)
    if (at[k] == offset) return true;
  return false;
}

// Removal moves the last entry into the hole, so order is not kept. When the set is full a new
// offset is dropped, and a later load from it is simply not recognised.
void code_walker::got_tracking::slot_set::set(int64_t offset, bool holds) {
  for (uint8_t k = 0; k < count; ++k) {
    if (at[k] != offset) continue;
    if (!holds) at[k] = at[--count];
    return;
  }
  if (holds && count < std::size(at)) at[count++] = offset;
}

void code_walker::track_got(const instruction &insn, uint64_t ea, got_tracking &got) {
  const uint8_t pc_register = got.pc_register;
  const uint64_t pc_value = got.pc_value, pop_value = got.pop_value;
  got.pc_register = no_register;
  got.pop_value = 0;
  const bool copies_got = insn.op == register_op::copy && insn.op_source < 16 && (got.live >> insn.op_source & 1);
  bool loads_got = false;
  if (got.stack_known) {
    const int64_t at = got.stack + insn.op_immediate;
    if (insn.op == register_op::stack_store) {
      got.slots.set(at, got.live >> insn.op_register & 1);
      if (got.live >> insn.op_register & 1) got.body_stack = got.stack;
    }
    loads_got = insn.op == register_op::stack_load && got.slots.has(at);
    got.stack += insn.stack_change;
  }
  if (insn.op == register_op::frame_store) got.frame.set(insn.op_immediate, got.live >> insn.op_register & 1);
  loads_got |= insn.op == register_op::frame_load && got.frame.has(insn.op_immediate);
  {
    // A full decode says what is written; only here, where a register is kept.
    const mapped_range *r = rules_.map->find(ea);
    instruction full;
    if (r && dec_.decode(r->bytes + (ea - r->start), std::min<uint64_t>(traits_.max_instruction, r->code_end - ea), ea, full, true)) {
      got.live &= static_cast<uint16_t>(~full.writes);
      got.inherited &= static_cast<uint16_t>(~full.writes);
      for (uint8_t reg = 0; reg < 8; ++reg)
        if (full.writes >> reg & 1) got.loaded_from[reg] = got_tracking::no_slot;
      if (full.writes >> 3 & 1) got.ebx_copied_from = no_register;
      // leave, and esp, mov esp, ...: the slots are out of reach.
      if ((full.writes >> 4 & 1) && insn.flow == flow_kind::next) {
        got.stack_known = false;
        got.slots.count = 0;
      }
      if (full.writes >> 5 & 1) got.frame.count = 0;
    }
  }
  if (insn.op == register_op::frame_load) got.loaded_from[insn.op_register] = insn.op_immediate;
  if (insn.op == register_op::copy && insn.op_register == 3 && insn.op_source < 8) got.ebx_copied_from = insn.op_source;
  if (loads_got) got.live |= static_cast<uint16_t>(1u << insn.op_register);
  switch (insn.flow) {
    case flow_kind::call:
      if (insn.target == ea + insn.length) {
        got.pop_value = ea + insn.length;
      } else if (const uint8_t reg = pc_thunk_register(*rules_.map, insn.target); reg != no_register) {
        got.live &= static_cast<uint16_t>(~(1u << reg));
        got.pc_register = reg;
        got.pc_value = ea + insn.length;
      } else {
        got.live &= static_cast<uint16_t>(~caller_saved);
        // The caller of a PLT entry holds the GOT in ebx, and ebx is the callee's to keep.
        if (rules_.got != 0 && plt_through_ebx(*rules_.map, insn.target)) {
          got_value_ = rules_.got;
          got.live |= 1u << 3;
          if (got.loaded_from[3] != got_tracking::no_slot) got.frame.set(got.loaded_from[3], true);
          if (const uint8_t from = got.ebx_copied_from; from != no_register && !(caller_saved >> from & 1)) {
            got.live |= static_cast<uint16_t>(1u << from);
            if (got.loaded_from[from] != got_tracking::no_slot) got.frame.set(got.loaded_from[from], true);
          }
        }
      }
      return;
    case flow_kind::next:
      break;
    default:
      // The next head is reached from elsewhere, where the GOT register holds.
      if (insn.flow == flow_kind::stop || insn.flow == flow_kind::jump) got.path_starts();
      return;
  }
  if (copies_got) {
    got.live |= static_cast<uint16_t>(1u << insn.op_register);
    got.established |= static_cast<uint16_t>(1u << insn.op_register);
  } else if (insn.op == register_op::pop && pop_value != 0) {
    got.pc_register = insn.op_register;
    got.pc_value = pop_value;
  } else if (insn.op == register_op::add_immediate && insn.op_register == pc_register) {
    const uint64_t value = (pc_value + rules_.bias.bias + static_cast<uint64_t>(insn.op_immediate)) & 0xFFFFFFFFull;
    if (rules_.got == 0 || value == rules_.got ||
        (rules_.more_gots && std::binary_search(rules_.more_gots->begin(), rules_.more_gots->end(), value))) {
      got.live |= static_cast<uint16_t>(1u << pc_register);
      got.established |= static_cast<uint16_t>(1u << pc_register);
      got_value_ = value;
    }
  }
}

// Handles a base register that has not been written since the function got it from its caller: it
// is assumed to hold the GOT if the result looks right. A register in live is left to
// resolve_reference.
bool code_walker::inherited_got_reference(const operand_ref &ref, const got_tracking &got, uint64_t &target) const {
  if (!rules_.got_relative || ref.kind != operand_ref_kind::based_memory || ref.base >= 16 ||
      !(got.inherited >> ref.base & 1) ||
      got.live >> ref.base & 1 || rules_.got == 0)
    return false;
  // Only the GOT is addressed this far from a register in such code; what
  // it reaches must be data.
  const int64_t offset = static_cast<int32_t>(static_cast<uint32_t>(ref.value));
  if (offset > -0x1000 && offset < 0x1000) return false;
  uint64_t host;
  // The displacement may be negative, so the sum wraps: 0x404000 + 0xFFFFE000 gives 0x402000.
  if (!rules_.bias.to_host((rules_.got + ref.value) & 0xFFFFFFFFull, host)) return false;
  const mapped_range *r = rules_.map->find(host);
  if (!r || r->executable) return false;
  target = host;
  return true;
}

void code_walker::add_references(const instruction &insn, uint64_t ea, const got_tracking &got, decoded_code &out) {
  // Ascending target order, as a database keyed by target reports them.
  uint32_t targets[std::size(insn.refs) + 1];
  uint8_t n = 0;
  bool through_got = false;
  for (uint8_t k = 0; k < insn.ref_count; ++k) {
    uint64_t target;
    if (!resolve_reference(rules_, insn.refs[k], target, got.live, got_value_) &&
        !inherited_got_reference(insn.refs[k], got, target))
      continue;
    // A pointer-wide load from the GOT: the slot holds the address of what
    // the code goes on to use, in data; one per instruction.
    if (uint64_t held; !through_got && insn.ref_count == 1 && got_slot_value(rules_, insn.refs[k], target, held)) {
      if (const mapped_range *t = rules_.map->find(held); t && !t->executable) {
        through_got = true;
        out.addressed.push_back(static_cast<uint32_t>(held));
        uint8_t at = n++;
        for (; at > 0 && targets[at - 1] > held; --at) targets[at] = targets[at - 1];
        targets[at] = static_cast<uint32_t>(held);
      }
    }
    switch (may_start_string(rules_, insn.refs[k])) {
      case string_start::any:
        if (insn.refs[k].width == 0) out.addressed.push_back(static_cast<uint32_t>(target));
        break;
      case string_start::utf16_only:
        out.utf16_only.push_back(static_cast<uint32_t>(target));
        break;
      case string_start::none:
        out.not_strings.push_back(static_cast<uint32_t>(target));
        break;
    }
    uint8_t at = n++;
    for (; at > 0 && targets[at - 1] > target; --at) targets[at] = targets[at - 1];
    targets[at] = static_cast<uint32_t>(target);
  }
  for (uint8_t k = 0; k < n; ++k) {
    out.ref_from.push_back(static_cast<uint32_t>(ea));
    out.ref_to.push_back(targets[k]);
  }
}

void code_walker::add_held_references(const instruction &insn, uint64_t ea, address_registers &held,
                                      decoded_code &out) {
  auto holds = [&](uint8_t reg) { return reg < 31 && (held.known >> reg & 1); };
  instruction view = insn;
  view.ref_count = 0;
  for (uint8_t k = 0; k < insn.ref_count; ++k) {
    operand_ref ref = insn.refs[k];
    if (ref.kind == operand_ref_kind::based_memory) {
      if (!holds(ref.base)) continue;
      ref.value = held.value[ref.base] + ref.value;
      ref.kind = operand_ref_kind::relative_memory;
    }
    view.refs[view.ref_count++] = ref;
  }
  if (insn.op == register_op::add_address && holds(insn.op_source) && view.ref_count < std::size(view.refs)) {
    operand_ref ref{held.value[insn.op_source] + static_cast<uint64_t>(insn.op_immediate),
                    operand_ref_kind::relative_memory};
    view.refs[view.ref_count++] = ref;
  }
  static const got_tracking no_got{};
  add_references(view, ea, no_got, out);

  held.step(insn);
}

void code_walker::address_registers::step(const instruction &insn) {
  uint64_t set = 0;
  bool sets = false;
  if (insn.op == register_op::load_address) {
    set = static_cast<uint64_t>(insn.op_immediate);
    sets = true;
  } else if (insn.op == register_op::add_address && insn.op_source < 31 && (known >> insn.op_source & 1)) {
    set = value[insn.op_source] + static_cast<uint64_t>(insn.op_immediate);
    sets = true;
  }
  known &= ~insn.writes;
  if (sets && insn.op_register < 31) {
    value[insn.op_register] = set;
    known |= 1u << insn.op_register;
  }
}

namespace {

// The pool word a literal load reads, and its bytes.
bool literal_of(const instruction &insn, uint64_t &at, uint64_t &bytes) {
  if (insn.ref_count != 1 || insn.refs[0].kind != operand_ref_kind::relative_memory || insn.refs[0].width == 0)
    return false;
  at = insn.refs[0].value;
  bytes = std::max<uint64_t>(insn.refs[0].width, 4);
  return true;
}

uint64_t read_word(const address_map &map, uint64_t at, bool &ok) {
  const mapped_range *r = map.find(at);
  ok = r && at + 4 <= r->end;
  if (!ok) return 0;
  uint32_t w;
  std::memcpy(&w, r->bytes + (at - r->start), 4);
  return w;
}

}  // namespace

uint64_t code_walker::mark_pool(const instruction &insn, uint64_t ea, uint64_t start, uint64_t limit) {
  uint64_t at, bytes;
  if (!literal_of(insn, at, bytes) || at < ea + insn.length || at >= limit || at + bytes > limit) return 0;
  const uint64_t i = at - start;
  if (state_.size() < i + bytes) {
    state_.resize(std::max<uint64_t>(i + bytes, std::min(limit - start, state_.size() * 2)), 0);
    slot_.resize(state_.size());
  }
  for (uint64_t k = 0; k < bytes; ++k)
    if (state_[i + k] == 0) state_[i + k] = seen_inside;
  return at + bytes;
}

void code_walker::note_inline_data(const instruction &insn, uint64_t ea, const function_plan &f, uint64_t end) {
  (void)f;
  uint64_t at, bytes;
  if (literal_of(insn, at, bytes) && at >= ea + insn.length && at < end) inline_data_.emplace_back(at, at + bytes);
  arm_switch_.observe(insn);
  if (insn.shape != insn_shape::jump_table) return;
  std::pair<uint64_t, uint64_t> table;
  cases_.clear();
  arm_switch_.cases(insn, ea, rules_, f.start, end, cases_, table);
  if (table.first >= ea + insn.length && table.first < end) inline_data_.push_back(table);
}

bool code_walker::skip_inline_data(uint64_t &ea) {
  for (size_t k = 0; k < inline_data_.size();) {
    if (inline_data_[k].second <= ea) {
      inline_data_[k] = inline_data_.back();
      inline_data_.pop_back();
      continue;
    }
    if (inline_data_[k].first <= ea) {
      ea = inline_data_[k].second;
      return true;
    }
    ++k;
  }
  return false;
}

void code_walker::arm_registers::step(const instruction &insn, const reference_rules &rules, reading &read) {
  auto holds = [&](uint8_t r) { return r < 16 && (known >> r & 1); };
  auto is_address = [&](uint8_t r) { return r < 16 && (address >> r & 1); };
  // Where an own address lands, if in the image (code addresses carry
  // Thumb's bit).
  auto mapped = [&](uint64_t own, uint64_t &host) {
    if (!rules.bias.to_host(own, host)) return false;
    const mapped_range *r = rules.map->find(host);
    if (r && r->executable) {
      host &= ~uint64_t{1};
      return true;
    }
    return r != nullptr;
  };
  for (uint8_t k = 0; k < insn.ref_count; ++k) {
    const operand_ref &ref = insn.refs[k];
    if (ref.kind == operand_ref_kind::relative_memory) {
      read.add(ref.value, ref.width, ref.number);
    } else if (ref.kind == operand_ref_kind::based_memory && is_address(ref.base)) {
      read.add((value[ref.base] + ref.value) & 0xFFFFFFFFu, ref.width, ref.number);
    }
  }
  bool sets = false, holds_address = false;
  uint64_t v = 0, host = 0;
  uint8_t dest = insn.op_register;
  switch (insn.op) {
    case register_op::load_literal: {
      bool ok;
      v = read_word(*rules.map, static_cast<uint64_t>(insn.op_immediate), ok);
      if (!ok) break;
      sets = true;
      // A word of the pool is an address where the code is not position
      // independent, or where a relocation says so.
      const bool may_be = rules.immediates_are_addresses ||
                          (rules.pointers && rules.pointers->marked(static_cast<uint64_t>(insn.op_immediate)));
      if (may_be && mapped(v, host)) {
        holds_address = true;
        read.add(host, 0);
      }
      break;
    }
    case register_op::set_constant:
      v = static_cast<uint64_t>(insn.op_immediate) & 0xFFFFFFFFu;
      sets = true;
      break;
    case register_op::set_high:
      if (!holds(dest)) break;
      v = (value[dest] & 0xFFFF) | (static_cast<uint64_t>(insn.op_immediate) & 0xFFFF) << 16;
      sets = true;
      if (rules.immediates_are_addresses && mapped(v, host)) {
        holds_address = true;
        read.add(host, 0);
      }
      break;
    case register_op::add_pc:
      if (!holds(insn.op_source) || is_address(insn.op_source)) break;
      v = (value[insn.op_source] + static_cast<uint64_t>(insn.op_immediate)) & 0xFFFFFFFFu;
      sets = true;
      if (mapped(v, host)) {
        holds_address = true;
        read.add(host, 0);
      }
      break;
    case register_op::add_address:
      if (!holds(insn.op_source)) break;
      v = (value[insn.op_source] + static_cast<uint64_t>(insn.op_immediate)) & 0xFFFFFFFFu;
      sets = true;
      if (is_address(insn.op_source) && mapped(v, host)) {
        holds_address = true;
        read.add(host, 0);
      }
      break;
    case register_op::load_address:
      v = static_cast<uint64_t>(insn.op_immediate);
      sets = true;
      holds_address = true;
      break;
    case register_op::copy:
      if (!holds(insn.op_source)) break;
      v = value[insn.op_source];
      sets = true;
      holds_address = is_address(insn.op_source);
      break;
    default:
      break;
  }
  // ldr rT, [rB, rI]: a GOT slot, the GOT's address plus a slot's offset.
  if (insn.shape == insn_shape::load_indexed && holds(insn.op_source) && holds(insn.reg) &&
      is_address(insn.op_source) != is_address(insn.reg)) {
    const uint64_t slot = (value[insn.op_source] + (uint64_t{value[insn.reg]} << insn.op_immediate)) & 0xFFFFFFFFu;
    if (mapped(slot, host)) read.add(host, static_cast<uint8_t>(insn.shape_value));
  }
  // A word loaded from a GOT slot: the address the slot holds once loaded
  // (the reference to it is add_references' to make).
  for (uint8_t k = 0; k < read.count && insn.op != register_op::load_literal && dest < 16; ++k) {
    operand_ref ref{read.at[k], operand_ref_kind::relative_memory};
    ref.width = read.width[k];
    ref.number = read.number[k];
    if (uint64_t held; got_slot_value(rules, ref, read.at[k], held)) {
      v = held;
      sets = holds_address = true;
      break;
    }
  }
  known &= static_cast<uint16_t>(~insn.writes);
  address &= static_cast<uint16_t>(~insn.writes);
  if (sets && dest < 16) {
    value[dest] = static_cast<uint32_t>(v);
    known |= static_cast<uint16_t>(1u << dest);
    if (holds_address) address |= static_cast<uint16_t>(1u << dest);
  }
}

void code_walker::add_arm_references(const instruction &insn, uint64_t ea, arm_registers &values, decoded_code &out) {
  arm_registers::reading read;
  values.step(insn, rules_, read);
  instruction view = insn;
  view.ref_count = 0;
  for (uint8_t k = 0; k < read.count && view.ref_count < std::size(view.refs); ++k) {
    operand_ref ref{read.at[k], operand_ref_kind::relative_memory};
    ref.width = read.width[k];
    ref.number = read.number[k];
    view.refs[view.ref_count++] = ref;
  }
  static const got_tracking no_got{};
  add_references(view, ea, no_got, out);
}

uint64_t code_walker::emit(const function_plan &f, decoded_code &out) {
  emitting at_head(*this, out, f);
  const uint64_t end = walk(f, at_head);
  at_head.finish();
  return end;
}

}  // namespace tessarin::analysis
