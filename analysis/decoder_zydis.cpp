// The one file that knows Zydis. Minimal mode first: the raw fields (ModRM,
// SIB, displacement, immediates) say most of what the analysis needs. Only
// an instruction whose displacement may be an address, or whose written
// registers are asked for, is decoded again in full for its operands.
#include <Zydis/Zydis.h>

#include "analysis/decoder.h"

namespace tessarin::analysis {
namespace {

// Constants of floating-point code: their bytes are numbers, never text.
bool reads_a_number(const ZydisDecodedInstruction &insn) {
  if (insn.meta.isa_ext == ZYDIS_ISA_EXT_X87) return true;
  switch (insn.mnemonic) {
    case ZYDIS_MNEMONIC_ADDSD: case ZYDIS_MNEMONIC_ADDSS: case ZYDIS_MNEMONIC_SUBSD: case ZYDIS_MNEMONIC_SUBSS:
    case ZYDIS_MNEMONIC_MULSD: case ZYDIS_MNEMONIC_MULSS: case ZYDIS_MNEMONIC_DIVSD: case ZYDIS_MNEMONIC_DIVSS:
    case ZYDIS_MNEMONIC_MINSD: case ZYDIS_MNEMONIC_MINSS: case ZYDIS_MNEMONIC_MAXSD: case ZYDIS_MNEMONIC_MAXSS:
    case ZYDIS_MNEMONIC_SQRTSD: case ZYDIS_MNEMONIC_SQRTSS: case ZYDIS_MNEMONIC_COMISD: case ZYDIS_MNEMONIC_COMISS:
    case ZYDIS_MNEMONIC_UCOMISD: case ZYDIS_MNEMONIC_UCOMISS: case ZYDIS_MNEMONIC_CVTSD2SS:
    case ZYDIS_MNEMONIC_CVTSS2SD: case ZYDIS_MNEMONIC_CVTSD2SI: case ZYDIS_MNEMONIC_CVTTSD2SI:
    case ZYDIS_MNEMONIC_CVTSS2SI: case ZYDIS_MNEMONIC_CVTTSS2SI: case ZYDIS_MNEMONIC_MOVSD: case ZYDIS_MNEMONIC_MOVSS:
    case ZYDIS_MNEMONIC_VADDSD: case ZYDIS_MNEMONIC_VADDSS: case ZYDIS_MNEMONIC_VSUBSD: case ZYDIS_MNEMONIC_VSUBSS:
    case ZYDIS_MNEMONIC_VMULSD: case ZYDIS_MNEMONIC_VMULSS: case ZYDIS_MNEMONIC_VDIVSD: case ZYDIS_MNEMONIC_VDIVSS:
    case ZYDIS_MNEMONIC_VMINSD: case ZYDIS_MNEMONIC_VMINSS: case ZYDIS_MNEMONIC_VMAXSD: case ZYDIS_MNEMONIC_VMAXSS:
    case ZYDIS_MNEMONIC_VCOMISD: case ZYDIS_MNEMONIC_VCOMISS: case ZYDIS_MNEMONIC_VUCOMISD:
    case ZYDIS_MNEMONIC_VUCOMISS: case ZYDIS_MNEMONIC_VMOVSD: case ZYDIS_MNEMONIC_VMOVSS:
      return true;
    default:
      return false;
  }
}

uint8_t register_number(ZydisMachineMode mode, ZydisRegister reg) {
  switch (ZydisRegisterGetClass(reg)) {
    case ZYDIS_REGCLASS_GPR8:
    case ZYDIS_REGCLASS_GPR16:
    case ZYDIS_REGCLASS_GPR32:
    case ZYDIS_REGCLASS_GPR64: {
      const ZyanI8 id = ZydisRegisterGetId(ZydisRegisterGetLargestEnclosing(mode, reg));
      return id >= 0 && id < 16 ? static_cast<uint8_t>(id) : no_register;
    }
    default:
      return no_register;
  }
}

class zydis_decoder final : public decoder {
 public:
  explicit zydis_decoder(bool is_64bit)
      : is_64bit_(is_64bit), mode_(is_64bit ? ZYDIS_MACHINE_MODE_LONG_64 : ZYDIS_MACHINE_MODE_LEGACY_32) {
    const ZydisStackWidth width = is_64bit ? ZYDIS_STACK_WIDTH_64 : ZYDIS_STACK_WIDTH_32;
    ZydisDecoderInit(&decoder_, mode_, width);
    ZydisDecoderEnableMode(&decoder_, ZYDIS_DECODER_MODE_MINIMAL, ZYAN_TRUE);
    ZydisDecoderInit(&full_, mode_, width);
  }

  bool decode(const uint8_t *bytes, size_t available, uint64_t ip, instruction &out,
              bool with_writes) const override {
    ZydisDecoderContext context;
    ZydisDecodedInstruction insn;
    if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&decoder_, &context, bytes, available, &insn)))
      return false;
    const uint64_t mask = is_64bit_ ? ~uint64_t{0} : 0xFFFFFFFFull;
    const uint64_t next_ip = (ip + insn.length) & mask;
    out.length = insn.length;
    out.flow = flow_kind::next;
    out.ref_count = 0;
    out.target = 0;
    out.shape = insn_shape::other;
    out.shape_value = 0;
    out.op = register_op::none;
    out.op_register = no_register;
    out.op_source = no_register;
    out.op_immediate = 0;
    out.stack_change = 0;
    out.writes = 0;
    // lea reg, [reg + 0]: padding that leaves its register as it was.
    bool same_value = false;

    const auto &raw = insn.raw;
    const bool relative = raw.imm[0].size != 0 && raw.imm[0].is_relative;
    const bool register_operand = raw.modrm.offset != 0 && raw.modrm.mod == 3;
    // SIB index 4 without REX.X means none.
    out.reg = raw.sib.offset != 0 && !(raw.sib.index == 4 && !raw.rex.X)
                  ? static_cast<uint8_t>(raw.sib.index | (raw.rex.X << 3))
                  : no_register;
    // The memory operand of an indirect call or jump is a slot of addresses.
    const bool indirect = (insn.mnemonic == ZYDIS_MNEMONIC_CALL || insn.mnemonic == ZYDIS_MNEMONIC_JMP) && !relative;
    switch (insn.mnemonic) {
      case ZYDIS_MNEMONIC_CALL:
        out.flow = relative ? flow_kind::call : flow_kind::next;
        if (!relative && !register_operand) out.shape = insn_shape::call_memory;
        break;
      case ZYDIS_MNEMONIC_JMP:
        out.flow = relative ? flow_kind::jump : flow_kind::stop;
        if (!relative) {
          out.shape = register_operand ? insn_shape::jump_register : insn_shape::jump_memory;
          if (!register_operand && out.reg != no_register) out.shape_value = uint64_t{1} << raw.sib.scale;
        }
        break;
      case ZYDIS_MNEMONIC_CMP:
        if (raw.imm[0].size != 0) {
          out.shape = insn_shape::compare_immediate;
          // Without a ModRM byte it is cmp al/eax/rax, imm.
          out.reg = raw.modrm.offset == 0 ? 0
                    : register_operand    ? static_cast<uint8_t>(raw.modrm.rm | (raw.rex.B << 3))
                                          : no_register;
          out.shape_value = raw.imm[0].value.u & (raw.imm[0].size == 64 ? ~uint64_t{0} : (uint64_t{1} << raw.imm[0].size) - 1);
        }
        break;
      case ZYDIS_MNEMONIC_JNBE:
        out.shape = insn_shape::above;
        out.flow = flow_kind::branch;
        break;
      case ZYDIS_MNEMONIC_JNB:
        out.shape = insn_shape::above_or_equal;
        out.flow = flow_kind::branch;
        break;
      case ZYDIS_MNEMONIC_LEA:
        out.shape = insn_shape::lea;
        if (!is_64bit_ && raw.modrm.offset != 0 && raw.modrm.mod != 3 && raw.disp.value == 0) {
          const bool sib = raw.modrm.rm == 4;
          const uint8_t base = sib ? raw.sib.base : raw.modrm.rm;
          const bool no_index = !sib || raw.sib.index == 4;
          same_value = no_index && base == raw.modrm.reg && !(raw.modrm.mod == 0 && base == 5);
        }
        break;
      case ZYDIS_MNEMONIC_RET:
        out.shape = insn_shape::ret;
        out.flow = flow_kind::stop;
        break;
      case ZYDIS_MNEMONIC_IRET:
      case ZYDIS_MNEMONIC_IRETD:
      case ZYDIS_MNEMONIC_IRETQ:
      case ZYDIS_MNEMONIC_UD0:
      case ZYDIS_MNEMONIC_UD1:
      case ZYDIS_MNEMONIC_UD2:
      case ZYDIS_MNEMONIC_HLT:
      case ZYDIS_MNEMONIC_INT3:
        out.flow = flow_kind::stop;
        break;
      case ZYDIS_MNEMONIC_PUSH:
        if (!is_64bit_) out.stack_change = -static_cast<int32_t>(insn.operand_width / 8);
        break;
      case ZYDIS_MNEMONIC_SUB:
        if (!is_64bit_ && register_operand && raw.modrm.rm == 4 && raw.imm[0].size != 0)
          out.stack_change = -static_cast<int32_t>(raw.imm[0].value.s);
        break;
      case ZYDIS_MNEMONIC_MOV:
        // A register kept in a stack slot, addressed from esp.
        if (!is_64bit_ && raw.modrm.offset != 0 && raw.modrm.mod != 3 && raw.modrm.rm == 4 && raw.sib.base == 4 &&
            raw.sib.index == 4 && insn.operand_width == 32 && (insn.opcode == 0x89 || insn.opcode == 0x8B)) {
          out.op = insn.opcode == 0x89 ? register_op::stack_store : register_op::stack_load;
          out.op_register = raw.modrm.reg;
          out.op_immediate = raw.disp.size != 0 ? raw.disp.value : 0;
        } else if (!is_64bit_ && raw.modrm.offset != 0 && (raw.modrm.mod == 1 || raw.modrm.mod == 2) &&
                   raw.modrm.rm == 5 && insn.operand_width == 32 && (insn.opcode == 0x89 || insn.opcode == 0x8B)) {
          out.op = insn.opcode == 0x89 ? register_op::frame_store : register_op::frame_load;
          out.op_register = raw.modrm.reg;
          out.op_immediate = raw.disp.value;
        }
        if (register_operand && insn.operand_width >= 32 && (insn.opcode == 0x89 || insn.opcode == 0x8B)) {
          const uint8_t rm = static_cast<uint8_t>(raw.modrm.rm | (raw.rex.B << 3));
          const uint8_t reg = static_cast<uint8_t>(raw.modrm.reg | (raw.rex.R << 3));
          out.op = register_op::copy;
          out.op_register = insn.opcode == 0x89 ? rm : reg;
          out.op_source = insn.opcode == 0x89 ? reg : rm;
        }
        break;
      case ZYDIS_MNEMONIC_POP:
        if (!is_64bit_) out.stack_change = static_cast<int32_t>(insn.operand_width / 8);
        if (raw.modrm.offset == 0 && (insn.opcode & 0xF8) == 0x58) {
          out.op = register_op::pop;
          out.op_register = static_cast<uint8_t>((insn.opcode & 7) | (raw.rex.B << 3));
        }
        break;
      case ZYDIS_MNEMONIC_ADD:
        if (raw.imm[0].size != 0 && raw.modrm.offset != 0 && raw.modrm.mod == 3 && insn.operand_width >= 32) {
          out.op = register_op::add_immediate;
          out.op_register = static_cast<uint8_t>(raw.modrm.rm | (raw.rex.B << 3));
          out.op_immediate = raw.imm[0].value.s;
          if (!is_64bit_ && out.op_register == 4) out.stack_change = static_cast<int32_t>(raw.imm[0].value.s);
        } else if (raw.imm[0].size != 0 && raw.modrm.offset == 0 && insn.opcode == 0x05) {
          out.op = register_op::add_immediate;
          out.op_register = 0;
          out.op_immediate = raw.imm[0].value.s;
        }
        break;
      default:
        // Every other relative immediate belongs to a conditional jump (Jcc, LOOP, JCXZ).
        if (relative) out.flow = flow_kind::branch;
        break;
    }
    if (out.flow == flow_kind::jump || out.flow == flow_kind::branch || out.flow == flow_kind::call)
      out.target = (next_ip + static_cast<uint64_t>(raw.imm[0].value.s)) & mask;

    // Memory operand first: in Intel operand order it precedes any immediate.
    operand_ref memory{0, operand_ref_kind::absolute_memory};
    bool has_memory = false;
    if (raw.disp.size != 0 && insn.address_width != 16) {
      const uint64_t disp = static_cast<uint64_t>(raw.disp.value) & mask;
      if (raw.modrm.offset != 0) {
        if (raw.modrm.mod == 0 && raw.modrm.rm == 5) {
          memory = is_64bit_ ? operand_ref{(next_ip + disp) & mask, operand_ref_kind::relative_memory}
                             : operand_ref{disp, operand_ref_kind::absolute_memory};
          has_memory = true;
        } else if (raw.modrm.mod == 0 && raw.modrm.rm == 4 && raw.sib.offset != 0 && raw.sib.base == 5) {
          memory = {disp, operand_ref_kind::absolute_memory};
          has_memory = true;
        } else if (!is_64bit_ && raw.disp.size == 32) {
          // In 32-bit code a table or field is often addressed through a
          // register plus its address; x86-64 code reaches data RIP-relative.
          memory = {disp, operand_ref_kind::based_memory};
          has_memory = true;
        }
      } else {
        // moffs: MOV to or from a full absolute address.
        memory = {disp, operand_ref_kind::absolute_memory};
        has_memory = true;
      }
    }
    if (has_memory || with_writes) {
      ZydisDecodedInstruction full;
      ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
      if (ZYAN_SUCCESS(ZydisDecoderDecodeFull(&full_, bytes, available, &full, operands))) {
        for (uint8_t k = 0; k < full.operand_count; ++k) {
          const ZydisDecodedOperand &op = operands[k];
          if (op.type == ZYDIS_OPERAND_TYPE_MEMORY && op.visibility == ZYDIS_OPERAND_VISIBILITY_EXPLICIT &&
              has_memory) {
            if (op.mem.type == ZYDIS_MEMOP_TYPE_MEM) memory.width = static_cast<uint8_t>(op.size / 8);
            if (memory.kind == operand_ref_kind::based_memory) {
              memory.base = register_number(mode_, op.mem.base);
              // An index alone scales a table's address: the base is none.
              if (memory.base == no_register) memory.kind = operand_ref_kind::absolute_memory;
            }
          }
          if (with_writes && op.type == ZYDIS_OPERAND_TYPE_REGISTER && (op.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE)) {
            const uint8_t n = register_number(mode_, op.reg.value);
            if (n != no_register) out.writes |= static_cast<uint16_t>(1u << n);
          }
        }
      }
    }
    if (same_value) out.writes = 0;
    // A call's push is undone by the return; push and pop say their change.
    if (insn.mnemonic == ZYDIS_MNEMONIC_CALL || out.stack_change != 0) out.writes &= static_cast<uint16_t>(~(1u << 4));
    if (has_memory) {
      memory.indirect_target = indirect;
      memory.number = reads_a_number(insn);
      out.refs[out.ref_count++] = memory;
    }
    for (const auto &imm : raw.imm) {
      if (imm.size < 32 || imm.is_relative) continue;
      uint64_t value = imm.value.u;
      if (imm.size == 32) value &= 0xFFFFFFFFull;
      out.refs[out.ref_count++] = {value, operand_ref_kind::immediate};
    }
    return true;
  }

 private:
  ZydisDecoder decoder_;
  ZydisDecoder full_;
  bool is_64bit_;
  ZydisMachineMode mode_;
};

}  // namespace

std::unique_ptr<decoder> make_x86_decoder(bool is_64bit) {
  return std::make_unique<zydis_decoder>(is_64bit);
}

}  // namespace tessarin::analysis
