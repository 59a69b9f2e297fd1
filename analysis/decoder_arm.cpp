// 32-bit ARM and Thumb-2 through Capstone: its types stay in this file,
// behind our record. Which of the two an address holds is the image's to
// say (code_modes); a Thumb-only file has no ARM code.
#include <capstone/capstone.h>

#include <algorithm>
#include <stdexcept>

#include "analysis/decoder.h"

namespace tessarin::analysis {

// Looks up the last change at or before ea: upper_bound finds the first one past it, and the entry
// before that holds. With changes thumb at 0x1000 and data at 0x1010, 0x100C is thumb, 0x1010 is
// data, and 0xFFC, before them all, gets initial. This depends on changes being sorted by address.
code_modes::mode code_modes::at(uint64_t ea) const {
  auto it = std::upper_bound(changes.begin(), changes.end(), ea,
                             [](uint64_t v, const std::pair<uint64_t, mode> &c) { return v < c.first; });
  return it == changes.begin() ? initial : (it - 1)->second;
}

// Needs an exact match, unlike at(): an address inside a function does not take the mode of the
// start before it, but gets initial.
code_modes::mode code_modes::of_function(uint64_t start) const {
  auto it = std::lower_bound(starts.begin(), starts.end(), start,
                             [](const std::pair<uint64_t, mode> &c, uint64_t v) { return c.first < v; });
  return it != starts.end() && it->first == start ? it->second : initial;
}

namespace {

constexpr uint8_t pc_register = 15, lr_register = 14, sp_register = 13;

// Capstone numbers r0 to r12 consecutively, so a subtraction serves for them; sp, lr and pc lie
// elsewhere in its enum and are mapped by name. Floating-point registers, flags and the invalid
// register all give no_register, which callers test for.
uint8_t register_number(unsigned r) {
  if (r >= ARM_REG_R0 && r <= ARM_REG_R12) return static_cast<uint8_t>(r - ARM_REG_R0);
  if (r == ARM_REG_SP) return sp_register;
  if (r == ARM_REG_LR) return lr_register;
  if (r == ARM_REG_PC) return pc_register;
  return no_register;
}

// r0-r3, ip and lr: what a call leaves undefined.
constexpr uint32_t caller_saved = 0xF | 1u << 12 | 1u << lr_register;

// Bytes a load or store moves, and whether they are a floating-point number.
uint8_t transfer_width(unsigned id, bool &load, bool &number) {
  // Both outputs are set before the switch, so a case only names what differs from an integer
  // load.
  number = false;
  load = true;
  switch (id) {
    case ARM_INS_LDR: case ARM_INS_LDREX: case ARM_INS_LDA: case ARM_INS_LDAEX: case ARM_INS_LDRT: return 4;
    case ARM_INS_LDRB: case ARM_INS_LDRSB: case ARM_INS_LDREXB: case ARM_INS_LDAB: case ARM_INS_LDRBT:
    case ARM_INS_LDRSBT: return 1;
    case ARM_INS_LDRH: case ARM_INS_LDRSH: case ARM_INS_LDREXH: case ARM_INS_LDAH: case ARM_INS_LDRHT:
    case ARM_INS_LDRSHT: return 2;
    case ARM_INS_LDRD: case ARM_INS_LDREXD: return 8;
    // The comma sets number and then returns 0, which tells memory_operand to take the width from
    // the register operand through vector_width.
    case ARM_INS_VLDR: return number = true, 0;  // by the register
    case ARM_INS_STR: case ARM_INS_STREX: case ARM_INS_STL: case ARM_INS_STRT: return load = false, 4;
    case ARM_INS_STRB: case ARM_INS_STREXB: case ARM_INS_STLB: case ARM_INS_STRBT: return load = false, 1;
    case ARM_INS_STRH: case ARM_INS_STREXH: case ARM_INS_STLH: case ARM_INS_STRHT: return load = false, 2;
    case ARM_INS_STRD: return load = false, 8;
    case ARM_INS_VSTR: return load = false, number = true, 0;
    // 0xFF means no single load or store, and must stay distinct from 0, which is a transfer of a
    // width still to be found.
    default: return load = false, 0xFF;
  }
}

uint8_t vector_width(unsigned r) {
  if (r >= ARM_REG_D0 && r <= ARM_REG_D31) return 8;
  if (r >= ARM_REG_S0 && r <= ARM_REG_S31) return 4;
  return 4;
}

// The bytes of the Thumb instruction whose first halfword is hw.
unsigned thumb_length(uint16_t hw) { return (hw >> 11) >= 0x1D ? 4 : 2; }

// Keeps one Capstone handle for ARM and one for Thumb, and copies what it needs from the library's
// result into an instruction. The mode comes from the mapping symbols when there are any,
// otherwise from the last enter(), which must therefore precede the decoding of each function.
// Although enter() and decode() are const, they change function_mode_ and the shared insn_ buffer,
// so one object cannot serve two threads at once.
class arm_decoder final : public decoder {
 public:
  arm_decoder(arch machine, const code_modes *modes) : modes_(modes) {
    // A Thumb-only machine overrides whatever modes says; without modes, the code is taken as ARM.
    initial_ = machine == arch::thumb ? code_modes::thumb : modes ? modes->initial : code_modes::arm;
    function_mode_ = initial_;
    if (cs_open(CS_ARCH_ARM, CS_MODE_ARM, &arm_) != CS_ERR_OK) throw std::runtime_error("capstone: no ARM");
    if (cs_open(CS_ARCH_ARM, CS_MODE_THUMB, &thumb_) != CS_ERR_OK) {
      // The destructor does not run when a constructor throws, so each failure below closes by
      // hand what was opened before it.
      cs_close(&arm_);
      throw std::runtime_error("capstone: no Thumb");
    }
    // Operands, conditions and written registers are only reported with detail on. It must be set
    // before cs_malloc, which allocates the detail part of the buffer only if the handle asks for
    // it.
    cs_option(arm_, CS_OPT_DETAIL, CS_OPT_ON);
    cs_option(thumb_, CS_OPT_DETAIL, CS_OPT_ON);
    insn_ = cs_malloc(arm_);
    if (!insn_) {
      cs_close(&arm_);
      cs_close(&thumb_);
      throw std::bad_alloc();
    }
  }
  ~arm_decoder() override {
    cs_free(insn_, 1);
    cs_close(&arm_);
    cs_close(&thumb_);
  }
  void enter(uint64_t start, const uint8_t *bytes, size_t available) const override {
    // With mapping symbols decode() looks up each address itself, and without modes the mode set
    // by the constructor stays.
    if (!modes_ || !modes_->changes.empty()) return;
    auto known = std::lower_bound(modes_->starts.begin(), modes_->starts.end(), start,
                                  [](const std::pair<uint64_t, code_modes::mode> &c, uint64_t v) { return c.first < v; });
    if (known != modes_->starts.end() && known->first == start) {
      function_mode_ = known->second;
      return;
    }
    // A start the image does not name (a call's target, an unwind entry):
    // ARM code only on a word, and it opens with unconditional
    // instructions (their top nibble 0xE), which two Thumb words seldom
    // make; a blx there switched to it.
    if (start % 4 != 0) {
      function_mode_ = code_modes::thumb;
    } else if (available >= 8) {
      // Words are little-endian, so bytes 3 and 7 are the top bytes of the first two. An ARM push
      // {r4, lr} is 0xE92D4010: its byte 3 is 0xE9, whose top nibble is 0xE. Both words must pass,
      // or the start is taken as Thumb.
      function_mode_ = bytes[3] >> 4 == 0xE && bytes[7] >> 4 == 0xE ? code_modes::arm : code_modes::thumb;
    } else {
      // Too few bytes to test two words.
      function_mode_ = modes_->initial;
    }
  }
  // A copy would close the same handles and free the same buffer twice.
  arm_decoder(const arm_decoder &) = delete;
  arm_decoder &operator=(const arm_decoder &) = delete;

  // On false, out holds only defaults, with length 0; once Capstone accepts the bytes the result
  // is true, even for an instruction no case below describes, which then simply falls through. The
  // unnamed flag is not consulted: writes is filled either way.
  bool decode(const uint8_t *bytes, size_t available, uint64_t ip, instruction &out, bool) const override {
    out = instruction{};
    const code_modes::mode mode = modes_ && !modes_->changes.empty() ? modes_->at(ip) : function_mode_;
    if (mode == code_modes::data) return false;
    const bool thumb = mode == code_modes::thumb;
    unsigned length = 4;
    if (thumb) {
      // Thumb addresses are given without the mode bit, so an odd one starts no instruction.
      if ((ip & 1) != 0 || available < 2) return false;
      // The first halfword settles the length: 0xBF00 >> 11 is 0x17, so 2 bytes; 0xF000 >> 11 is
      // 0x1E, at least 0x1D, so 4.
      length = thumb_length(static_cast<uint16_t>(bytes[0] | bytes[1] << 8));
    } else if ((ip & 3) != 0) {
      return false;
    }
    if (available < length) return false;
    csh handle = thumb ? thumb_ : arm_;
    // cs_disasm_iter advances the pointer, size and address it is given, so it gets copies. The
    // size is exactly one instruction, which keeps it from reading on into the next.
    const uint8_t *code = bytes;
    size_t size = length;
    uint64_t address = ip;
    if (!cs_disasm_iter(handle, &code, &size, &address, insn_)) return false;
    out.length = static_cast<uint8_t>(length);
    const cs_arm &a = insn_->detail->arm;
    const unsigned id = insn_->id;
    const bool conditional = a.cc != ARM_CC_AL && a.cc != ARM_CC_INVALID;
    // What an instruction reads as pc, and as the base of a literal.
    const uint64_t pc = ip + (thumb ? 4 : 8);
    // Thumb rounds pc down to a word for literals: at 0x1002 pc reads 0x1006, but literals count
    // from 0x1004. ARM addresses are already aligned, so there both values are ip + 8.
    const uint64_t literal_base = thumb ? (ip + 4) & ~uint64_t{3} : ip + 8;
    // Runs before the switch because the call case adds to writes, and the IT case decodes other
    // instructions into insn_.
    written_registers(handle, out);

    auto reg = [&](unsigned k) -> uint8_t {
      return k < a.op_count && a.operands[k].type == ARM_OP_REG ? register_number(a.operands[k].reg) : no_register;
    };
    // Leaves v alone and returns false when operand k is missing or not an immediate.
    auto imm = [&](unsigned k, int64_t &v) {
      if (k >= a.op_count || a.operands[k].type != ARM_OP_IMM) return false;
      v = a.operands[k].imm;
      return true;
    };
    auto lists_pc = [&] {
      for (uint8_t k = 0; k < a.op_count; ++k)
        if (a.operands[k].type == ARM_OP_REG && a.operands[k].reg == ARM_REG_PC) return true;
      return false;
    };
    // For a conditional instruction nothing is recorded: bxeq lr keeps flow next and shape other,
    // so the path goes on after it.
    auto end_path = [&](insn_shape shape, uint8_t through = no_register) {
      // A conditional return or jump falls through when its condition fails.
      if (conditional) return;
      out.flow = flow_kind::stop;
      out.shape = shape;
      out.reg = through;
    };

    int64_t v = 0;
    switch (id) {
      case ARM_INS_IT: {
        // The block's instructions run or not: the path also goes on past
        // them. The library keeps the block's conditions for the next
        // instructions it decodes, wherever they are: they are spent here.
        const unsigned mask = bytes[0] & 0xF;
        // The lowest set bit of the mask ends the block: 0b1000 has 3 trailing zeros, so 1
        // instruction; 0b0100 has 2, so 2; 0b0001 has none, so 4.
        const unsigned count = mask == 0 ? 0 : 4 - static_cast<unsigned>(__builtin_ctz(mask));
        // Walks the block by instruction lengths alone. For an itt at 0x1000 guarding a 2-byte and
        // a 4-byte instruction, end goes from 0x1002 to 0x1004 to 0x1008, which becomes the branch
        // target.
        uint64_t end = ip + 2;
        bool whole = true;
        for (unsigned k = 0; k < count; ++k) {
          if (end + 2 > ip + available) {
            whole = false;
            break;
          }
          end += thumb_length(static_cast<uint16_t>(bytes[end - ip] | bytes[end - ip + 1] << 8));
        }
        static const uint8_t nop[2] = {0x00, 0xBF};
        // One nop per guarded instruction uses up the conditions held in thumb_. The guarded
        // instructions later decode as unconditional, so a return among them gives stop; the
        // branch set below is what keeps the code after the block reachable. Each call overwrites
        // insn_, so a must not be read after this.
        for (unsigned k = 0; k < count; ++k) {
          const uint8_t *p = nop;
          size_t n = 2;
          uint64_t at = 0;
          cs_disasm_iter(thumb_, &p, &n, &at, insn_);
        }
        // The loop only checks that each first halfword is available; the last instruction may be
        // 4 bytes long and run past the end, hence the second test. If the block does not fit,
        // flow stays next.
        if (whole && end <= ip + available && count != 0) {
          out.flow = flow_kind::branch;
          out.target = end;
        }
        out.writes = 0;
        return true;
      }
      case ARM_INS_B:
        if (!imm(0, v)) return true;
        out.flow = conditional ? flow_kind::branch : flow_kind::jump;
        // v is signed and 64 bits wide, so an address with bit 31 set could arrive sign-extended;
        // the mask keeps it in the 32-bit space.
        out.target = static_cast<uint64_t>(v) & 0xFFFFFFFFu;
        // The two differ by one in the bound: after cmp r0, #5, bhi lets indices 0 to 5 through,
        // six entries, while bhs lets through 0 to 4.
        if (a.cc == ARM_CC_HI) out.shape = insn_shape::above;
        if (a.cc == ARM_CC_HS) out.shape = insn_shape::above_or_equal;
        return true;
      case ARM_INS_BL:
      case ARM_INS_BLX:
        // A blx through a register has no target to give and keeps flow next; either way the path
        // continues after it and the caller-saved registers count as written.
        if (imm(0, v)) {
          out.flow = flow_kind::call;
          out.target = static_cast<uint64_t>(v) & 0xFFFFFFFFu;
        }
        out.writes |= caller_saved;
        return true;
      case ARM_INS_CBZ: case ARM_INS_CBNZ:
        // Operand 0 is the register tested. The condition is part of the instruction itself, not
        // of its condition field, so flow is a branch regardless of conditional.
        if (!imm(1, v)) return true;
        out.flow = flow_kind::branch;
        out.target = static_cast<uint64_t>(v) & 0xFFFFFFFFu;
        return true;
      case ARM_INS_BX: case ARM_INS_BXJ:
        if (reg(0) == lr_register) end_path(insn_shape::ret);
        else end_path(insn_shape::jump_register, reg(0));
        return true;
      case ARM_INS_TBB: case ARM_INS_TBH:
        if (a.op_count != 1 || a.operands[0].type != ARM_OP_MEM) return true;
        out.flow = flow_kind::stop;
        out.shape = insn_shape::jump_table;
        out.shape_value = id == ARM_INS_TBB ? table_bytes : table_halfwords;
        out.op_source = register_number(a.operands[0].mem.base);
        out.reg = register_number(a.operands[0].mem.index);
        // With pc as the base this is the table's address: tbb [pc, r0] at 0x1000 has its entries
        // from 0x1004.
        out.target = pc;
        return true;
      case ARM_INS_UDF: case ARM_INS_BKPT: case ARM_INS_TRAP: case ARM_INS_HLT:
        out.flow = flow_kind::stop;
        return true;
      case ARM_INS_POP: case ARM_INS_LDM: case ARM_INS_LDMDA: case ARM_INS_LDMDB: case ARM_INS_LDMIB:
        // The registers of the list are separate operands, so pc is searched for among them all;
        // loading it from the stack or a saved frame is a return.
        if (lists_pc()) end_path(insn_shape::ret);
        return true;
      case ARM_INS_CMP:
        if (a.op_count == 2 && imm(1, v) && reg(0) != no_register) {
          out.shape = insn_shape::compare_immediate;
          out.reg = reg(0);
          out.shape_value = static_cast<uint64_t>(v) & 0xFFFFFFFFu;
        } else {
          // A compare with anything but an immediate replaces the flags without giving a bound, so
          // it is marked as a plain flag change.
          out.shape = insn_shape::sets_flags;
        }
        return true;
      case ARM_INS_ADR:
        if (a.op_count == 2 && imm(1, v)) {
          set_address(out, reg(0), literal_base + static_cast<uint64_t>(v));
        }
        return true;
      case ARM_INS_MOVW:
        // movw clears the upper half, so it counts as a whole constant: movw r0, #0x5678 sets
        // 0x5678, and a following movt r0, #0x1234 makes it 0x12345678.
        if (imm(1, v)) set_op(out, register_op::set_constant, reg(0), no_register, v & 0xFFFF);
        return true;
      case ARM_INS_MOVT:
        if (imm(1, v)) set_op(out, register_op::set_high, reg(0), no_register, v & 0xFFFF);
        return true;
      default:
        break;
    }
    const uint8_t dest = reg(0);
    if (id == ARM_INS_MOV || id == ARM_INS_MVN) {
      // Only an unshifted register is a copy; a mov with a shift computes a new value and records
      // no operation.
      if (a.op_count == 2 && a.operands[1].type == ARM_OP_REG && a.operands[1].shift.type == ARM_SFT_INVALID &&
          id == ARM_INS_MOV) {
        const uint8_t source = reg(1);
        if (dest == pc_register) {
          if (source == lr_register) end_path(insn_shape::ret);
          else end_path(insn_shape::jump_register, source);
        } else {
          set_op(out, register_op::copy, dest, source, 0);
        }
      } else if (a.op_count == 2 && imm(1, v)) {
        // mvn stores the complement, cut to 32 bits: mvn r0, #0 sets 0xFFFFFFFF, not a negative
        // 64-bit number.
        set_op(out, register_op::set_constant, dest, no_register, id == ARM_INS_MVN ? ~v & 0xFFFFFFFF : v & 0xFFFFFFFF);
      } else if (dest == pc_register) {
        end_path(insn_shape::jump_register);
      }
      flags(a, out);
      return true;
    }
    if (id == ARM_INS_ADD || id == ARM_INS_SUB || id == ARM_INS_ADDW || id == ARM_INS_SUBW) {
      const bool add = id == ARM_INS_ADD || id == ARM_INS_ADDW;
      // Thumb's two-operand form adds to the destination.
      const bool two = a.op_count == 2;
      const uint8_t first = two ? dest : reg(1);
      const unsigned last = two ? 1 : 2;
      if (a.op_count >= 2 && imm(last, v)) {
        const int64_t delta = add ? v : -v;
        if (first == pc_register) {
          // Adding to pc forms an address, as adr does: in ARM code at 0x1000, add r0, pc, #16
          // gives 0x1008 + 0x10 = 0x1018. A subtraction arrives here as a negative delta.
          if (dest == pc_register) end_path(insn_shape::jump_register);
          else set_address(out, dest, literal_base + static_cast<uint64_t>(delta));
        } else if (dest == pc_register) {
          end_path(insn_shape::jump_register);
        } else {
          set_op(out, register_op::add_address, dest, first, delta);
        }
      } else if (a.op_count >= 2 && add && last < a.op_count && a.operands[last].type == ARM_OP_REG) {
        const uint8_t second = reg(last);
        const cs_arm_op &shifted = a.operands[last];
        const bool plain = shifted.shift.type == ARM_SFT_INVALID || (shifted.shift.type == ARM_SFT_LSL);
        const unsigned shift = shifted.shift.type == ARM_SFT_LSL ? shifted.shift.value : 0;
        if (dest == pc_register) {
          // A table's dispatch: add pc, pc, rI, lsl #2 (a table of branches
          // after it), or add pc, rB, rE (an offset read from a table).
          if (!plain) {
            end_path(insn_shape::jump_register);
          } else {
            // Set even for a conditional form, unlike end_path: table_falls_through carries the
            // other way out. For addls pc, pc, r3, lsl #2 at 0x1000, index 0 goes to 0x1008 and
            // index 2 to 0x1010, while a failed condition goes on to 0x1004.
            out.flow = flow_kind::stop;
            out.shape = insn_shape::jump_table;
            if (first == pc_register) {
              out.shape_value = table_of_branches | (conditional ? table_falls_through : 0);
              out.reg = second;
              out.op_immediate = shift;
              out.target = pc;
            } else {
              out.shape_value = table_offset_added | (conditional ? table_falls_through : 0);
              out.op_source = first;
              out.reg = second;
              out.op_immediate = shift;
            }
          }
        } else if (plain && shift == 0 && (first == pc_register || second == pc_register)) {
          // The position-independent idiom: an offset loaded from a pool, added to pc.
          set_op(out, register_op::add_pc, dest, first == pc_register ? second : first,
                 static_cast<int64_t>(pc));
        }
      } else if (dest == pc_register) {
        // Reached by forms with no table to describe, such as a register subtracted into pc; no
        // register is named as the destination.
        end_path(insn_shape::jump_register);
      }
      flags(a, out);
      return true;
    }
    bool load = false, number = false;
    uint8_t width = transfer_width(id, load, number);
    if (width != 0xFF) {
      // Loads into pc are settled in there, so they never reach the general test for writes to pc
      // below.
      memory_operand(a, id, load, width, number, literal_base, conditional, out);
      return true;
    }
    // Anything else that writes pc ends the path.
    for (uint8_t k = 0; k < a.op_count; ++k)
      if (a.operands[k].type == ARM_OP_REG && a.operands[k].reg == ARM_REG_PC &&
          (a.operands[k].access & CS_AC_WRITE))
        end_path(insn_shape::jump_register);
    flags(a, out);
    return true;
  }

 private:
  static void flags(const cs_arm &a, instruction &out) {
    // A more specific shape wins, so flags() must be called after the shape is chosen: an adds
    // that formed an address stays lea.
    if (a.update_flags && out.shape == insn_shape::other) out.shape = insn_shape::sets_flags;
  }
  static void set_op(instruction &out, register_op op, uint8_t dest, uint8_t source, int64_t value) {
    // Only r0 to r12 are tracked. Callers rely on this check and pass sp, lr, pc or no_register
    // without testing; op then stays none.
    if (dest == no_register || dest >= 13) return;
    out.op = op;
    out.op_register = dest;
    out.op_source = source;
    out.op_immediate = value;
  }
  static void set_address(instruction &out, uint8_t dest, uint64_t address) {
    // Addresses wrap at 32 bits: 0xFFFFFFF8 + 0x10 becomes 8.
    address &= 0xFFFFFFFFu;
    set_op(out, register_op::load_address, dest, no_register, static_cast<int64_t>(address));
    // The shape and the reference are recorded even when set_op refuses the register, so adr lr
    // still reports the address it forms.
    out.shape = insn_shape::lea;
    out.refs[0] = {address, operand_ref_kind::relative_memory};
    out.ref_count = 1;
  }

  static void memory_operand(const cs_arm &a, unsigned id, bool load, uint8_t width, bool number,
                             uint64_t literal_base, bool conditional, instruction &out) {
    if (a.op_count < 2 || a.operands[0].type != ARM_OP_REG) return;
    const uint8_t target = register_number(a.operands[0].reg);
    if (width == 0) width = vector_width(a.operands[0].reg);
    // Starts past the first register and skips others, such as the second of ldrd or the value
    // strex stores, until it meets the memory operand.
    for (uint8_t k = 1; k < a.op_count; ++k) {
      const cs_arm_op &op = a.operands[k];
      if (op.type != ARM_OP_MEM) continue;
      const uint8_t base = register_number(op.mem.base);
      if (base == no_register) return;
      if (op.mem.index != ARM_REG_INVALID) {
        const uint8_t index = register_number(op.mem.index);
        const unsigned shift = op.shift.type == ARM_SFT_LSL ? op.shift.value : 0;
        // The record has room only for a base plus an index shifted left, so other index forms get
        // no shape.
        if (op.shift.type != ARM_SFT_INVALID && op.shift.type != ARM_SFT_LSL) return;
        if (op.subtracted) return;
        if (load && target == pc_register && id == ARM_INS_LDR) {
          // ldr pc, [rT, rI, lsl #2]: a table of addresses.
          out.flow = flow_kind::stop;
          out.shape = insn_shape::jump_table;
          out.shape_value = table_of_addresses | (conditional ? table_falls_through : 0);
          out.op_source = base;
          out.reg = index;
          out.op_immediate = shift;
          // With another base the table's address is in a register, named by op_source, and target
          // stays 0.
          out.target = base == pc_register ? literal_base : 0;
        } else if (load && !number && target < 13) {
          out.shape = insn_shape::load_indexed;
          out.op_register = target;
          out.op_source = base;
          out.reg = index;
          out.op_immediate = shift;
          out.shape_value = width;
        }
        return;
      }
      // The displacement is sign-extended to 64 bits, so -4 stays -4 when added; based_memory
      // keeps it in that form.
      const uint64_t disp = static_cast<uint64_t>(int64_t{op.mem.disp});
      if (load && target == pc_register && !conditional) {
        // ldr pc, [sp], #4 returns; through any other slot it jumps.
        out.flow = flow_kind::stop;
        out.shape = base == sp_register ? insn_shape::ret : insn_shape::jump_register;
      }
      if (base == pc_register) {
        const uint64_t at = (literal_base + disp) & 0xFFFFFFFFu;
        out.refs[0] = {at, operand_ref_kind::relative_memory};
        out.refs[0].width = width;
        out.refs[0].number = number;
        // Depends on flow having been set above: for an unconditional ldr pc, [pc, #n] the pool
        // word is the slot holding the jump's destination.
        if (out.flow == flow_kind::stop) out.refs[0].indirect_target = true;
        out.ref_count = 1;
        // Only a whole word can give a register the pool's value; byte and halfword loads keep
        // just the reference.
        if (load && !number && width == 4 && target < 13) {
          out.op = register_op::load_literal;
          out.op_register = target;
          out.op_immediate = static_cast<int64_t>(at);
        }
        return;
      }
      // Stack slots give no reference. This comes after the test for pc, so a return through the
      // stack keeps its shape.
      if (base == sp_register) return;
      out.refs[0] = {disp, operand_ref_kind::based_memory, base};
      out.refs[0].width = width;
      out.refs[0].number = number;
      out.ref_count = 1;
      return;
    }
  }

  // The registers the operands write, a base written back, and what the
  // library lists as written besides (the link register of a call).
  void written_registers(csh, instruction &out) const {
    const cs_detail &d = *insn_->detail;
    const cs_arm &a = d.arm;
    auto add = [&](unsigned r) {
      const uint8_t n = register_number(r);
      // Leaves out pc and also no_register, whose value 255 would be an undefined shift.
      if (n < 15) out.writes |= 1u << n;
    };
    for (uint8_t k = 0; k < a.op_count; ++k) {
      const cs_arm_op &op = a.operands[k];
      if (op.type == ARM_OP_REG && (op.access & CS_AC_WRITE)) add(op.reg);
      // Pre- and post-indexed forms change the base register, though its operand is memory and not
      // a written register.
      if (op.type == ARM_OP_MEM && a.writeback) add(op.mem.base);
    }
    for (uint8_t k = 0; k < d.regs_write_count; ++k) add(d.regs_write[k]);
  }

  // Borrowed, may be null, and must outlive the decoder, since enter() and decode() read it each
  // time.
  const code_modes *modes_;
  code_modes::mode initial_;
  mutable code_modes::mode function_mode_;
  csh arm_ = 0, thumb_ = 0;
  // One buffer reused by each decode, so nothing may keep a reference into it past the next one.
  cs_insn *insn_ = nullptr;
};

}  // namespace

// Throws when Capstone cannot be set up, and so never returns null.
std::unique_ptr<decoder> make_arm_decoder(arch machine, const code_modes *modes) {
  return std::make_unique<arm_decoder>(machine, modes);
}

}  // namespace tessarin::analysis
