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
  immediate,        // an immediate large enough to be an address
};

// The few instruction forms the control-flow passes look for (switch
// dispatch, calls through import slots); everything else is other.
enum class insn_shape : uint8_t {
  other,
  ret,                // a return to the caller
  compare_immediate,  // cmp r/m, imm: shape_value is the immediate
  above,              // ja: the index passed the bound
  above_or_equal,     // jae
  lea,                // lea reg, [mem]: refs[0] is the address when it has one
  jump_register,      // jmp reg
  jump_memory,        // jmp [mem]: refs[0] the slot; shape_value the index scale (0: none)
  call_memory,        // call [mem]: refs[0] the slot
};

struct operand_ref {
  uint64_t value;
  operand_ref_kind kind;
};

// One decoded instruction. Addresses are in the same space as the ip given
// to decode(); absolute operands are the raw values the instruction holds.
struct instruction {
  uint8_t length = 0;
  flow_kind flow = flow_kind::next;
  uint8_t ref_count = 0;
  insn_shape shape = insn_shape::other;
  uint64_t shape_value = 0;
  uint64_t target = 0;  // for jump, branch and call
  operand_ref refs[3];  // in operand order
};

class decoder {
 public:
  virtual ~decoder() = default;
  // False when the bytes do not start a valid instruction.
  virtual bool decode(const uint8_t *bytes, size_t available, uint64_t ip, instruction &out) const = 0;
};

// x86 (32-bit) or x86-64.
std::unique_ptr<decoder> make_x86_decoder(bool is_64bit);
// The same, through the decoding library alone: slower, and what the other
// must agree with.
std::unique_ptr<decoder> make_reference_x86_decoder(bool is_64bit);

}  // namespace tessarin::analysis
