// The instruction decoder behind our own instruction record: the rest of the
// analysis never sees the decoding library's types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "analysis/arch.h"

namespace tessarin::analysis {

enum class flow_kind : uint8_t {
  next,       // falls through
  jump,       // direct jump to target, no fall-through
  branch,     // conditional direct jump: target and fall-through
  call,       // direct call to target, falls through
  stop,       // return, indirect jump, trap: the path ends here
};

enum class operand_ref_kind : uint8_t {
  relative_memory,  // RIP-relative address; value is already absolute
  absolute_memory,  // memory operand without base register
  based_memory,     // base (and maybe index) register plus a 32-bit displacement: value is the displacement
  immediate,        // an immediate large enough to be an address
};

// General registers by their encoding number (eax/rax 0 ... edi/rdi 7, r8 8
// ...; x0 0 ... x30 30 on ARM64).
inline constexpr uint8_t no_register = 0xFF;

// The few instruction forms the control-flow passes look for (switch
// dispatch, calls through import slots); everything else is other.
enum class insn_shape : uint8_t {
  other,
  ret,                // a return to the caller
  compare_immediate,  // cmp r/m, imm: shape_value is the immediate
  above,              // ja: the index passed the bound
  above_or_equal,     // jae
  lea,                // lea reg, [mem]: refs[0] is the address when it has one; op_register is reg
  jump_register,      // jmp reg
  jump_memory,        // jmp [mem]: refs[0] the slot; shape_value the index scale (0: none)
  call_memory,        // call [mem]: refs[0] the slot
  // mov reg or [mem without index], imm (32 bits or more): shape_value is
  // the imm's low half, op_register the register (no_register: memory).
  move_immediate,
  // Load-store code (ARM64):
  load_indexed,  // ldr op_register, [op_source, reg]: shape_value the entry's bytes, | 0x100 when sign-extended
  add_scaled,    // add op_register, op_source, reg << shape_value (a table entry scaled onto a base)
  sets_flags,    // an instruction other than a compare with an immediate that sets the condition flags
  // 32-bit ARM: a dispatch through a table (shape_value: one of the table_
  // kinds below, | table_falls_through when conditional); reg the index,
  // op_source the table's or the base's register, op_immediate the index's
  // shift, target what pc reads as there (the table of tbb, tbh and
  // add pc, pc, rI).
  jump_table,
};

inline constexpr uint64_t table_bytes = 1;         // tbb: byte entries, twice each onto the table's address
inline constexpr uint64_t table_halfwords = 2;     // tbh: halfword entries, the same
inline constexpr uint64_t table_of_addresses = 3;  // ldr pc, [rT, rI, lsl #2]
inline constexpr uint64_t table_of_branches = 4;   // add pc, pc, rI, lsl #2: a branch per case
inline constexpr uint64_t table_offset_added = 5;  // add pc, rB, rE: rE an entry read from a table
inline constexpr uint64_t table_falls_through = 0x100;

struct operand_ref {
  uint64_t value;
  operand_ref_kind kind;
  uint8_t base = no_register;  // based_memory only
  // Bytes the memory operand reads or writes; 0 for an immediate or an
  // address only computed (lea).
  uint8_t width = 0;
  // The memory operand holds the address an indirect call or jump goes to.
  bool indirect_target = false;
  // The memory operand is read as a floating-point number (x87, scalar SSE).
  bool number = false;
};

// What the register tracking of position-independent code needs to know.
enum class register_op : uint8_t {
  none,
  pop,            // pop reg
  add_immediate,  // add reg, imm
  copy,           // mov reg, op_source (32 bits or more)
  stack_store,    // mov [esp + op_immediate], reg (32-bit code)
  stack_load,     // mov reg, [esp + op_immediate] (32-bit code)
  frame_store,    // mov [ebp + op_immediate], reg (32-bit code)
  frame_load,     // mov reg, [ebp + op_immediate] (32-bit code)
  // What the address tracking of load-store processors needs (ARM64):
  load_address,   // adrp/adr reg: op_immediate is the address it sets (as target is)
  add_address,    // add reg, op_source, #op_immediate
  // 32-bit ARM:
  load_literal,   // ldr reg, [pc, #...]: op_immediate the pool word's address
  set_constant,   // mov/movw reg, #op_immediate
  set_high,       // movt reg, #op_immediate: the upper half
  add_pc,         // add reg, op_source, pc: op_immediate what pc reads as
};

// One decoded instruction. Addresses are in the same space as the ip given
// to decode(); absolute operands are the raw values the instruction holds.

struct instruction {
  uint8_t length = 0;
  flow_kind flow = flow_kind::next;
  uint8_t ref_count = 0;
  register_op op = register_op::none;
  uint8_t op_register = no_register;
  uint8_t op_source = no_register;
  int64_t op_immediate = 0;
  // What the instruction adds to the stack pointer: push, pop, add and sub
  // of an immediate (32-bit code; 0 for any other).
  int32_t stack_change = 0;
  // General registers written, a bit per encoding number; only filled when
  // decode() is asked for them.
  uint32_t writes = 0;  // not the stack pointer a call, push or pop moves
  insn_shape shape = insn_shape::other;
  // compare_immediate: the register compared (no_register: memory;
  // ARM64: above is b.hi, above_or_equal b.hs);
  // any other: the index register of its memory operand, if it has one.
  uint8_t reg = no_register;
  uint64_t shape_value = 0;
  uint64_t target = 0;  // for jump, branch and call
  operand_ref refs[3];  // in operand order
};

class decoder {
 public:
  virtual ~decoder() = default;
  // False when the bytes do not start a valid instruction. with_writes fills
  // instruction::writes, at the cost of a full decode.
  virtual bool decode(const uint8_t *bytes, size_t available, uint64_t ip, instruction &out,
                      bool with_writes = false) const = 0;
  // The code about to be decoded belongs to the function (or starts the
  // run) at start, whose bytes are given: for processors whose mode a
  // function keeps.
  virtual void enter(uint64_t start, const uint8_t *bytes, size_t available) const {
    (void)start, (void)bytes, (void)available;
  }
};

// Where 32-bit ARM code is ARM, Thumb or data (a literal pool), by host
// address: each change holds up to the next.
// Mapping symbols mark each run of code and data; without them, a
// function's start says its mode (a symbol's low bit), the rest is
// `initial`'s.
struct code_modes {
  enum mode : uint8_t { arm, thumb, data };
  mode initial = arm;
  std::vector<std::pair<uint64_t, mode>> changes;  // mapping symbols: sorted by address, one per address
  std::vector<std::pair<uint64_t, mode>> starts;   // function starts: the same
  mode at(uint64_t ea) const;
  mode of_function(uint64_t start) const;
};

// The decoder for a processor's code; modes: where ARM code is Thumb (may
// be null: all of it is the machine's own).
std::unique_ptr<decoder> make_decoder(arch machine, const code_modes *modes = nullptr);
// x86 (32-bit) or x86-64.
std::unique_ptr<decoder> make_x86_decoder(bool is_64bit);
// ARM64 (AArch64): the commonest forms from their bits, the rest through
// Capstone.
std::unique_ptr<decoder> make_arm64_decoder();
// Through Capstone alone: slower, and what the other must agree with.
std::unique_ptr<decoder> make_reference_arm64_decoder();
// 32-bit ARM and Thumb-2 through Capstone.
std::unique_ptr<decoder> make_arm_decoder(arch machine, const code_modes *modes);

// What the code walker asks of a processor beyond its instructions.
struct arch_traits {
  uint8_t max_instruction;  // the longest instruction, in bytes
  uint8_t alignment;        // where instructions may start; undecodable bytes are stepped over so
  // Padding between functions (nops, zero fill), which starts none; null
  // for x86, whose padding rules (int3, nop and lea runs, jumps over them)
  // code.cpp holds.
  bool (*padding)(const uint8_t *p, uint64_t available);
  // 32-bit x86 position-independent code addresses data through a register
  // holding the GOT; others keep addresses in registers (adrp + add).
  bool tracks_address_registers;
};
const arch_traits &traits_of(arch machine);
// The same, through the decoding library alone: slower, and what the other
// must agree with.
std::unique_ptr<decoder> make_reference_x86_decoder(bool is_64bit);

}  // namespace tessarin::analysis
