// The instruction decoder behind our own instruction record: the rest of the
// analysis never sees the decoding library's types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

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

// General registers by their encoding number (eax/rax 0 ... edi/rdi 7, r8 8 ...).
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
};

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
  uint16_t writes = 0;  // not the stack pointer a call, push or pop moves
  insn_shape shape = insn_shape::other;
  // compare_immediate: the register compared (no_register: memory);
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
};

// x86 (32-bit) or x86-64.
std::unique_ptr<decoder> make_x86_decoder(bool is_64bit);
// The same, through the decoding library alone: slower, and what the other
// must agree with.
std::unique_ptr<decoder> make_reference_x86_decoder(bool is_64bit);

}  // namespace tessarin::analysis
