// Decoding one function: a linear sweep when its size is known, otherwise
// following its flow from the start, never at or past `limit`.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "analysis/decoder.h"
#include "analysis/flow.h"
#include "analysis/references.h"
#include "analysis/switch_arm.h"
#include "analysis/switch_arm64.h"
#include "common/varint.h"

namespace tessarin::analysis {

struct function_plan {
  uint64_t start = 0;  // host address
  uint64_t size = 0;   // 0: unknown, follow the flow
  uint64_t limit = 0;  // the next function's start or the section's end
};

// What a run of functions decodes to, in address order. Heads are packed a
// byte each (its length), with a gap (a zero, then the gap as a varint)
// recorded only where one does not follow the one before: a large binary has
// tens of millions of them.
class decoded_code {
 public:
  void add_head(uint64_t ea, uint8_t length) {
    if (ea != next_) {
      heads_.push_back(0);
      uint8_t gap[varint_max_bytes];
      heads_.insert(heads_.end(), gap, gap + encode_varint(ea - next_, gap));
    }
    heads_.push_back(length);
    next_ = ea + length;
    ++head_count_;
  }

  template <typename Visit>
  void for_each_head(Visit &&visit) const {
    uint64_t ea = 0;
    for (size_t i = 0; i < heads_.size();) {
      uint8_t b = heads_[i++];
      if (b == 0) {
        // Written by add_head, so whole.
        const varint_result gap = decode_varint(std::span<const uint8_t>(heads_).subspan(i));
        ea += gap.value;
        i += gap.length;
        b = heads_[i++];
      }
      visit(ea, b);
      ea += b;
    }
  }

  size_t head_count() const { return head_count_; }

  // Where the code stands after its last function, so that a run of its
  // functions can be copied into another.
  struct mark {
    size_t heads = 0, refs = 0, not_strings = 0, utf16_only = 0, addressed = 0, lengths = 0, copies = 0, exits = 0;
    uint64_t next = 0;
  };
  mark here() const {
    return {heads_.size(), ref_from.size(), not_strings.size(), utf16_only.size(), addressed.size(), lengths.size(),
            copies.size(), exits.size(), next_};
  }
  // Appends what `from` holds between two of its marks, as if decoded here.
  void append(const decoded_code &from, const mark &begin, const mark &end);

  std::vector<uint32_t> ref_from;
  std::vector<uint32_t> ref_to;
  // Targets of references that show them to hold no text (narrow reads,
  // indirect call and jump slots), and those that hold UTF-16 text at most
  // (16-bit reads); in no order, with repeats (the final pass leaves each
  // chunk's sorted and unique).
  std::vector<uint32_t> not_strings;
  std::vector<uint32_t> utf16_only;
  // Targets whose address an operand takes (lea, an immediate): what may be
  // text whatever else reads there; as the two above.
  std::vector<uint32_t> addressed;
  // (target, length) of literals whose length the code gives beside their
  // address; in no order, with repeats.
  std::vector<std::pair<uint32_t, uint32_t>> lengths;
  // Wide reads a little past another target of the same function: a copy
  // of the text at `below` when its string reaches `target`.
  struct copy_read {
    uint32_t from, target, below;
  };
  std::vector<copy_read> copies;
  // (function, target) of conditional jumps out of a function: how a
  // function enters its cold part.
  std::vector<std::pair<uint32_t, uint32_t>> exits;

 private:
  std::vector<uint8_t> heads_;
  uint64_t next_ = 0;
  size_t head_count_ = 0;
};

// What discovery learns of one function.
struct discovered {
  uint64_t end = 0;
  bool returns = true;  // false: no path leaves it but through a call that never returns
};

// The paths of earlier sweeps over code, so that a later sweep over a part
// of the same code replays them instead of decoding again: a sweep from a
// point on an earlier sweep's path follows that path wherever neither sweep
// is cut short by its end.
class sweep_memo {
  struct range_paths;

 public:
  // Until called, sweeps record their paths; after, they replay them.
  void replay() { replaying_ = true; }
  // Room for the paths of sweeps over r, made before sweeps on several
  // threads record or replay at once.
  void prepare(const mapped_range &r) { paths(r); }

  // The sweeps of one thread: they set their bits in the memo, and keep
  // their lists here until joined, in the order they were swept.
  class part {
   public:
    explicit part(sweep_memo &memo) : memo_(memo) {}

   private:
    friend class sweep_memo;
    friend class code_walker;
    struct sweep {
      range_paths *paths;
      std::pair<uint64_t, uint64_t> swept;
      size_t calls_end;  // its calls end there in calls_
    };
    sweep_memo &memo_;
    std::vector<sweep> sweeps_;
    std::vector<std::pair<uint64_t, uint64_t>> calls_;
  };
  // Adds what p recorded after what the parts joined before did.
  void join(part &p);

 private:
  friend class code_walker;
  struct range_paths {
    std::vector<uint64_t> on_path;                     // a bit per byte from the range's start
    std::vector<std::pair<uint64_t, uint64_t>> swept;  // the recorded sweeps, in order
    std::vector<std::pair<uint64_t, uint64_t>> calls;  // (from, target), in address order
  };
  range_paths &paths(const mapped_range &r);
  bool replaying_ = false;
  std::vector<std::pair<uint64_t, range_paths>> ranges_;  // by the range's start
};

// How much the start of a function must show: no invalid instruction before
// its first return or jump (loose), and it reaches one (reaches_end); or,
// where the binary marks the address, a trap may end it (a pure virtual
// method is one ud2).
enum class start_check : uint8_t { loose, reaches_end, may_trap };

// One per thread: holds the scratch space of the flow walk.
class code_walker {
 public:
  code_walker(const decoder &dec, const reference_rules &rules, const flow_facts &flow, arch machine)
      : dec_(dec), rules_(rules), flow_(flow), machine_(machine), traits_(traits_of(machine)),
        arm32_(machine == arch::arm || machine == arch::thumb) {}

  // Appends the targets of the function's direct calls, and those of its
  // jumps out of itself (tail calls) to jumps.
  // pointed collects the code addresses its lea and immediate operands hold.
  // With `emitted`, a function of known size is also emitted there, as
  // emit() would: its straight sweep is the same whatever is learnt later.
  // With `cases`, appends there the targets every switch it dispatches holds.
  // With `entries`, appends to its `entered` those of its sorted `starts`
  // (other than f's own) that the walk runs into as a body does: by falling
  // through an instruction (a call's unaligned return address too), by a
  // conditional jump back, or inside an instruction.
  struct entry_watch {
    const std::vector<uint64_t> *starts = nullptr;
    std::vector<uint64_t> entered;
  };
  discovered discover(const function_plan &f, std::vector<uint64_t> &calls, std::vector<uint64_t> &jumps,
                      std::vector<uint64_t> &pointed, decoded_code *emitted = nullptr,
                      std::vector<uint64_t> *cases = nullptr, entry_watch *entries = nullptr);
  // Where the body that starts f ends: before the first padding its walk
  // passes over to reach code after other code, not where its jumps reach.
  // With `walked`, the addresses of every head the walk took, in order;
  // with `jumped`, where the body's jumps go.
  uint64_t body_end(const function_plan &f, std::vector<uint64_t> *walked = nullptr,
                    std::vector<uint64_t> *jumped = nullptr);
  // Decodes [start, end) straight through, stepping over what does not
  // decode; appends the targets of the direct calls met.
  // With a part of a memo, the sweep records into it or replays from the
  // memo; the memo must have been prepared for the range.
  void sweep(uint64_t start, uint64_t end, std::vector<uint64_t> &calls, sweep_memo::part *memo = nullptr);
  // Whether code at ea reads as the start of a function: not padding, and
  // as `check` asks.
  bool plausible_start(uint64_t ea, start_check check);
  // Where the padding (int3, nops, zero fill) from ea stops, before end.
  uint64_t past_padding(uint64_t ea, uint64_t end);
  // Where padding starts within a few instructions from ea, before end; ea
  // when it does not.
  uint64_t padding_after(uint64_t ea, uint64_t end);
  // Whether ea is where a compiler puts a function: aligned, or after padding.
  bool opens_function(uint64_t ea) const;
  // Whether [from, to), which a walk passed over, is padding (perhaps after
  // a few bytes no path reaches) and then other code.
  bool padding_then_code(uint64_t from, uint64_t to);
  // Appends the function's instructions and data references; returns its end
  // (its start when nothing decodes there).
  uint64_t emit(const function_plan &f, decoded_code &out);
  // Where the walk of a function of known size ends: a sweep to there is all
  // it decodes.
  uint64_t sized_end(const function_plan &f) const;

  // The heads earlier flow walks over the same code took, a bit per byte
  // from start: while shared, a walk that meets one stops there, what
  // follows it having been walked.
  struct walked_heads {
    uint64_t start = 0;
    std::vector<uint64_t> bits;
    bool has(uint64_t ea) const {
      const uint64_t i = ea - start;
      return i / 64 < bits.size() && (bits[i / 64] >> (i % 64) & 1);
    }
    void add(uint64_t ea) {
      const uint64_t i = ea - start;
      if (i / 64 >= bits.size()) bits.resize(std::max<uint64_t>(i / 64 + 1, bits.size() * 2), 0);
      bits[i / 64] |= uint64_t{1} << (i % 64);
    }
  };
  void share_heads(walked_heads *heads) { shared_ = heads; }

 private:
  template <typename Visit>
  uint64_t walk(const function_plan &f, Visit &&visit);
  // Which registers hold the GOT's address in 32-bit position-independent
  // code, followed through the heads in address order.
  struct got_tracking {
    uint16_t live = 0;         // hold it now
    uint16_t established = 0;  // were set to it in this function: again so after a path ends
    // Callee-saved registers not yet written: a part of a function split
    // from it (cold code, a landing pad) finds the GOT where its parent left it.
    uint16_t inherited = 1u << 3 | 1u << 5 | 1u << 6 | 1u << 7;  // ebx, esi, edi, ebp
    uint8_t pc_register = no_register;  // holds pc_value, the instruction pointer a thunk or pop gave it
    uint64_t pc_value = 0;
    uint64_t pop_value = 0;  // after call $+5: what a pop takes
    // Stack slots that hold it, by their offset from the entry's stack
    // pointer; stack is where the stack pointer is now from there.
    int64_t stack = 0;
    int64_t body_stack = 0;  // where it was when a slot was filled: again so after a path ends
    bool stack_known = true;
    struct slot_set {
      uint8_t count = 0;
      int64_t at[8];
      bool has(int64_t offset) const;
      void set(int64_t offset, bool holds);
    };
    slot_set slots;
    // Frame slots (ebp plus an offset) that hold it, and the frame slot or
    // register each register was last loaded from: a PLT call shows ebx and
    // where it came from to hold it.
    slot_set frame;
    static constexpr int64_t no_slot = INT64_MIN;
    int64_t loaded_from[8] = {no_slot, no_slot, no_slot, no_slot, no_slot, no_slot, no_slot, no_slot};
    uint8_t ebx_copied_from = no_register;
    void path_starts() {
      live = established;
      if (slots.count != 0) stack = body_stack;
    }
  };
  void track_got(const instruction &insn, uint64_t ea, got_tracking &got);
  // Load-store code builds an address in a register (adrp, then add or a
  // load's offset): what each register holds, followed in address order
  // and forgotten where the code is reached from elsewhere.
  struct address_registers {
    uint32_t known = 0;  // a bit per register number
    uint64_t value[31];  // host addresses
    // After insn: adrp and adr set a register, add moves an address on,
    // anything else that writes one forgets it.
    void step(const instruction &insn);
  };
  void add_held_references(const instruction &insn, uint64_t ea, address_registers &held, decoded_code &out);
  // 32-bit ARM builds addresses from pool words (an address, or an offset
  // added to pc), movw and movt, adr, and add: what each register holds,
  // followed as the ARM64 registers are.
  struct arm_registers {
    uint16_t known = 0;    // a bit per register number
    uint16_t address = 0;  // of those, the ones that hold an address of the image
    uint32_t value[16] = {};
    // What one instruction reaches: host addresses, with the bytes read
    // there (0: only its address taken).
    struct reading {
      uint8_t count = 0;
      uint64_t at[4];
      uint8_t width[4];
      bool number[4];
      void add(uint64_t host, uint8_t bytes, bool is_number = false) {
        if (count < 4) at[count] = host, width[count] = bytes, number[count++] = is_number;
      }
    };
    void forget() { known = address = 0; }
    void step(const instruction &insn, const reference_rules &rules, reading &read);
  };
  void add_arm_references(const instruction &insn, uint64_t ea, arm_registers &values, decoded_code &out);
  // Literal pools and switch tables inside a function swept straight
  // through: bytes never to be decoded as code.
  void note_inline_data(const instruction &insn, uint64_t ea, const function_plan &f, uint64_t end);
  bool skip_inline_data(uint64_t &ea);
  // In the flow walk: the pool word a literal load reads is no head; the
  // function reaches past it (0: no such word).
  uint64_t mark_pool(const instruction &insn, uint64_t ea, uint64_t start, uint64_t limit);
  // What emit() does at each head of one function.
  struct emitting;
  void add_references(const instruction &insn, uint64_t ea, const got_tracking &got, decoded_code &out);
  bool inherited_got_reference(const operand_ref &ref, const got_tracking &got, uint64_t &target) const;

  // The flow walk's path-time rules: a call that never returns ends the
  // path; a switch's dispatch forks it into its cases.
  bool path_ends_at(const instruction &insn, uint64_t ea, const function_plan &f, uint64_t limit);

  const decoder &dec_;
  const reference_rules &rules_;
  const flow_facts &flow_;
  arch machine_;
  const arch_traits &traits_;
  switch_tracker switch_;
  arm64_switch_tracker arm64_switch_;
  bool arm32_;
  arm_switch_tracker arm_switch_;
  std::vector<std::pair<uint64_t, uint64_t>> inline_data_;  // [start, end), as found
  std::vector<uint64_t> cases_;
  std::vector<uint64_t> *cases_seen_ = nullptr;  // where discover() keeps every switch's cases
  bool leaves_ = false;  // the last walk found a way out: a return, an unknown jump, running on
  std::vector<uint8_t> state_;  // per byte from the start: 0 unseen, 1 head, 2 inside
  // At a head's byte: its place in heads_, so that few heads are decoded twice.
  std::vector<uint16_t> slot_;
  std::vector<instruction> heads_;
  std::vector<uint64_t> pending_;
  // The emitted function's wide reads (from, target), and all its targets.
  std::vector<std::pair<uint32_t, uint32_t>> reads_;
  std::vector<uint32_t> function_targets_;
  uint64_t got_value_ = 0;  // what the GOT registers hold, as the binary addresses it
  walked_heads *shared_ = nullptr;
  std::vector<uint64_t> met_;  // the shared heads the last flow walk stopped at
};

}  // namespace tessarin::analysis
