// The one file that knows Zydis. Minimal mode first: the raw fields (ModRM,
// SIB, displacement, immediates) say most of what the analysis needs. Only
// an instruction whose displacement may be an address, or whose written
// registers are asked for, is decoded again in full for its operands.
//
// Most instructions of compiled code are a few plain one- and two-byte
// opcodes with at most a REX prefix: their raw fields are read from a
// table of our own (opcode_table.cpp), at a fraction of Zydis's cost, and
// everything else (other prefixes, VEX, the opcodes some of whose forms are
// invalid) goes to Zydis. The two agree on every form the table takes; the
// tests hold them to it.
#include <Zydis/Zydis.h>

#include <array>

#include "analysis/decoder.h"
#include "analysis/opcode_table.h"

namespace tessarin::analysis {
namespace {

// Constants of floating-point code: their bytes are numbers, never text.
bool reads_a_number(const ZydisDecodedInstruction &insn) {
  if (insn.meta.isa_ext == ZYDIS_ISA_EXT_X87) return true;
  switch (insn.mnemonic) {
    // Scalar forms only. Packed moves and arithmetic fall to the default, since nothing in the
    // instruction shows that what they load is a number.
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

// Numbers a register by the widest register that contains it, so al, ah, ax and eax all give 0 and
// a write to a part counts as a write to the whole. Vector registers, flags, the instruction
// pointer and "no register" are of other classes and give no_register.
uint8_t register_number(ZydisMachineMode mode, ZydisRegister reg) {
  switch (ZydisRegisterGetClass(reg)) {
    case ZYDIS_REGCLASS_GPR8:
    case ZYDIS_REGCLASS_GPR16:
    case ZYDIS_REGCLASS_GPR32:
    case ZYDIS_REGCLASS_GPR64: {
      const ZyanI8 id = ZydisRegisterGetId(ZydisRegisterGetLargestEnclosing(mode, reg));
      // Below 16, the number fits the uint16_t bit set of instruction::writes, where it is used as
      // a shift count.
      return id >= 0 && id < 16 ? static_cast<uint8_t>(id) : no_register;
    }
    default:
      return no_register;
  }
}


// Reduces Zydis's mnemonics to the few finish() tells apart. What lands in other falls through to
// the next instruction unless finish() finds a relative immediate in it.
mnemonic_kind kind_of(ZydisMnemonic m) {
  switch (m) {
    case ZYDIS_MNEMONIC_CALL: return mnemonic_kind::call;
    case ZYDIS_MNEMONIC_JMP: return mnemonic_kind::jmp;
    case ZYDIS_MNEMONIC_CMP: return mnemonic_kind::cmp;
    // Zydis's names for ja and jae. They alone among the conditional jumps get a kind of their
    // own, because a switch checks its index against a bound with them.
    case ZYDIS_MNEMONIC_JNBE: return mnemonic_kind::jnbe;
    case ZYDIS_MNEMONIC_JNB: return mnemonic_kind::jnb;
    case ZYDIS_MNEMONIC_LEA: return mnemonic_kind::lea;
    case ZYDIS_MNEMONIC_RET: return mnemonic_kind::ret;
    // These end a path like a return but do not go back to the caller, so they stay apart from
    // ret, which also gets a shape.
    case ZYDIS_MNEMONIC_IRET:
    case ZYDIS_MNEMONIC_IRETD:
    case ZYDIS_MNEMONIC_IRETQ:
    case ZYDIS_MNEMONIC_UD0:
    case ZYDIS_MNEMONIC_UD1:
    case ZYDIS_MNEMONIC_UD2:
    case ZYDIS_MNEMONIC_HLT:
    case ZYDIS_MNEMONIC_INT3: return mnemonic_kind::stop;
    case ZYDIS_MNEMONIC_PUSH: return mnemonic_kind::push;
    case ZYDIS_MNEMONIC_POP: return mnemonic_kind::pop;
    case ZYDIS_MNEMONIC_SUB: return mnemonic_kind::sub;
    case ZYDIS_MNEMONIC_MOV: return mnemonic_kind::mov;
    case ZYDIS_MNEMONIC_ADD: return mnemonic_kind::add;
    default: return mnemonic_kind::other;
  }
}


class zydis_decoder final : public decoder {
 public:
  zydis_decoder(bool is_64bit, bool table_first)
      : is_64bit_(is_64bit),
        mode_(is_64bit ? ZYDIS_MACHINE_MODE_LONG_64 : ZYDIS_MACHINE_MODE_LEGACY_32),
        table_(table_first ? &common_opcodes(is_64bit) : nullptr) {
    const ZydisStackWidth width = is_64bit ? ZYDIS_STACK_WIDTH_64 : ZYDIS_STACK_WIDTH_32;
    ZydisDecoderInit(&decoder_, mode_, width);
    // Minimal mode yields the mnemonic, the widths and the raw fields but no operands, which is
    // why full_ is kept beside it in the default mode.
    ZydisDecoderEnableMode(&decoder_, ZYDIS_DECODER_MODE_MINIMAL, ZYAN_TRUE);
    ZydisDecoderInit(&full_, mode_, width);
  }

  bool decode(const uint8_t *bytes, size_t available, uint64_t ip, instruction &out,
              bool with_writes) const override {
    // A false return leaves out untouched, so a caller that reuses its record must not read it
    // then: it still holds the instruction before.
    raw_fields raw;
    if (!table_ || !decode_common(*table_, is_64bit_, bytes, available, raw)) {
      // Drops whatever the table attempt wrote. decode_zydis() does not set memory_width, so the
      // default has to be back in place for finish() to choose the right way to the operand's
      // width.
      raw = raw_fields{};
      if (!decode_zydis(bytes, available, raw)) return false;
    }
    finish(raw, bytes, available, ip, out, with_writes);
    return true;
  }

 private:
  bool decode_zydis(const uint8_t *bytes, size_t available, raw_fields &raw) const {
    ZydisDecoderContext context;
    ZydisDecodedInstruction insn;
    // Bytes that run out before the instruction ends fail here just as invalid ones do.
    if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&decoder_, &context, bytes, available, &insn))) return false;
    const auto &r = insn.raw;
    raw.length = insn.length;
    raw.kind = kind_of(insn.mnemonic);
    raw.opcode = insn.opcode;
    raw.operand_width = insn.operand_width;
    raw.address_width = insn.address_width;
    // An offset of zero means absent: an opcode byte always comes before ModRM and SIB, so neither
    // can be at offset 0.
    raw.has_modrm = r.modrm.offset != 0;
    raw.mod = r.modrm.mod;
    raw.reg = r.modrm.reg;
    raw.rm = r.modrm.rm;
    raw.has_sib = r.sib.offset != 0;
    raw.sib_scale = r.sib.scale;
    raw.sib_index = r.sib.index;
    raw.sib_base = r.sib.base;
    raw.rex_r = r.rex.R;
    raw.rex_x = r.rex.X;
    raw.rex_b = r.rex.B;
    raw.disp_size = r.disp.size;
    raw.disp = r.disp.value;
    raw.reads_number = reads_a_number(insn);
    for (int i = 0; i < 2; ++i) {
      raw.imm[i].size = r.imm[i].size;
      raw.imm[i].relative = r.imm[i].is_relative;
      raw.imm[i].value = r.imm[i].value.u;
    }
    return true;
  }

  void finish(const raw_fields &raw, const uint8_t *bytes, size_t available, uint64_t ip, instruction &out,
              bool with_writes) const {
    const uint64_t mask = is_64bit_ ? ~uint64_t{0} : 0xFFFFFFFFull;
    const uint64_t next_ip = (ip + raw.length) & mask;
    out.length = raw.length;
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

    const bool relative = raw.imm[0].size != 0 && raw.imm[0].relative;
    const bool register_operand = raw.has_modrm && raw.mod == 3;
    // SIB index 4 without REX.X means none.
    out.reg = raw.has_sib && !(raw.sib_index == 4 && !raw.rex_x)
                  ? static_cast<uint8_t>(raw.sib_index | (raw.rex_x << 3))
                  : no_register;
    // The memory operand of an indirect call or jump is a slot of addresses.
    const bool indirect = (raw.kind == mnemonic_kind::call || raw.kind == mnemonic_kind::jmp) && !relative;
    switch (raw.kind) {
      case mnemonic_kind::call:
        out.flow = relative ? flow_kind::call : flow_kind::next;
        if (!relative && !register_operand) out.shape = insn_shape::call_memory;
        break;
      case mnemonic_kind::jmp:
        out.flow = relative ? flow_kind::jump : flow_kind::stop;
        if (!relative) {
          out.shape = register_operand ? insn_shape::jump_register : insn_shape::jump_memory;
          if (!register_operand && out.reg != no_register) out.shape_value = uint64_t{1} << raw.sib_scale;
        }
        break;
      case mnemonic_kind::cmp:
        if (raw.imm[0].size != 0) {
          out.shape = insn_shape::compare_immediate;
          // Without a ModRM byte it is cmp al/eax/rax, imm.
          out.reg = !raw.has_modrm ? 0
                    : register_operand    ? static_cast<uint8_t>(raw.rm | (raw.rex_b << 3))
                                          : no_register;
          out.shape_value = raw.imm[0].value & (raw.imm[0].size == 64 ? ~uint64_t{0} : (uint64_t{1} << raw.imm[0].size) - 1);
        }
        break;
      case mnemonic_kind::jnbe:
        out.shape = insn_shape::above;
        out.flow = flow_kind::branch;
        break;
      case mnemonic_kind::jnb:
        out.shape = insn_shape::above_or_equal;
        out.flow = flow_kind::branch;
        break;
      case mnemonic_kind::lea:
        out.shape = insn_shape::lea;
        out.op_register = static_cast<uint8_t>(raw.reg | (raw.rex_r << 3));
        if (!is_64bit_ && raw.has_modrm && raw.mod != 3 && raw.disp == 0) {
          const bool sib = raw.rm == 4;
          const uint8_t base = sib ? raw.sib_base : raw.rm;
          const bool no_index = !sib || raw.sib_index == 4;
          same_value = no_index && base == raw.reg && !(raw.mod == 0 && base == 5);
        }
        break;
      case mnemonic_kind::ret:
        out.shape = insn_shape::ret;
        out.flow = flow_kind::stop;
        break;
      case mnemonic_kind::stop:
        out.flow = flow_kind::stop;
        break;
      case mnemonic_kind::push:
        if (!is_64bit_) out.stack_change = -static_cast<int32_t>(raw.operand_width / 8);
        break;
      case mnemonic_kind::sub:
        if (!is_64bit_ && register_operand && raw.rm == 4 && raw.imm[0].size != 0)
          out.stack_change = -static_cast<int32_t>(static_cast<int64_t>(raw.imm[0].value));
        break;
      case mnemonic_kind::mov:
        // A register kept in a stack slot, addressed from esp.
        if (!is_64bit_ && raw.has_modrm && raw.mod != 3 && raw.rm == 4 && raw.sib_base == 4 &&
            raw.sib_index == 4 && raw.operand_width == 32 && (raw.opcode == 0x89 || raw.opcode == 0x8B)) {
          out.op = raw.opcode == 0x89 ? register_op::stack_store : register_op::stack_load;
          out.op_register = raw.reg;
          out.op_immediate = raw.disp_size != 0 ? raw.disp : 0;
        } else if (!is_64bit_ && raw.has_modrm && (raw.mod == 1 || raw.mod == 2) &&
                   raw.rm == 5 && raw.operand_width == 32 && (raw.opcode == 0x89 || raw.opcode == 0x8B)) {
          out.op = raw.opcode == 0x89 ? register_op::frame_store : register_op::frame_load;
          out.op_register = raw.reg;
          out.op_immediate = raw.disp;
        }
        if (register_operand && raw.operand_width >= 32 && (raw.opcode == 0x89 || raw.opcode == 0x8B)) {
          const uint8_t rm = static_cast<uint8_t>(raw.rm | (raw.rex_b << 3));
          const uint8_t reg = static_cast<uint8_t>(raw.reg | (raw.rex_r << 3));
          out.op = register_op::copy;
          out.op_register = raw.opcode == 0x89 ? rm : reg;
          out.op_source = raw.opcode == 0x89 ? reg : rm;
        }
        if (raw.imm[0].size != 0 && raw.operand_width >= 32 && out.reg == no_register &&
            ((raw.opcode >= 0xB8 && raw.opcode <= 0xBF) || raw.opcode == 0xC7)) {
          out.shape = insn_shape::move_immediate;
          out.shape_value = raw.imm[0].value & 0xFFFFFFFFull;
          if (raw.opcode != 0xC7)
            out.op_register = static_cast<uint8_t>((raw.opcode & 7) | (raw.rex_b << 3));
          else if (register_operand)
            out.op_register = static_cast<uint8_t>(raw.rm | (raw.rex_b << 3));
        }
        break;
      case mnemonic_kind::pop:
        if (!is_64bit_) out.stack_change = static_cast<int32_t>(raw.operand_width / 8);
        if (!raw.has_modrm && (raw.opcode & 0xF8) == 0x58) {
          out.op = register_op::pop;
          out.op_register = static_cast<uint8_t>((raw.opcode & 7) | (raw.rex_b << 3));
        }
        break;
      case mnemonic_kind::add:
        if (raw.imm[0].size != 0 && raw.has_modrm && raw.mod == 3 && raw.operand_width >= 32) {
          out.op = register_op::add_immediate;
          out.op_register = static_cast<uint8_t>(raw.rm | (raw.rex_b << 3));
          out.op_immediate = static_cast<int64_t>(raw.imm[0].value);
          if (!is_64bit_ && out.op_register == 4) out.stack_change = static_cast<int32_t>(static_cast<int64_t>(raw.imm[0].value));
        } else if (raw.imm[0].size != 0 && !raw.has_modrm && raw.opcode == 0x05) {
          out.op = register_op::add_immediate;
          out.op_register = 0;
          out.op_immediate = static_cast<int64_t>(raw.imm[0].value);
        }
        break;
      case mnemonic_kind::other:
        // Every other relative immediate belongs to a conditional jump (Jcc, LOOP, JCXZ).
        if (relative) out.flow = flow_kind::branch;
        break;
    }
    if (out.flow == flow_kind::jump || out.flow == flow_kind::branch || out.flow == flow_kind::call)
      out.target = (next_ip + static_cast<uint64_t>(static_cast<int64_t>(raw.imm[0].value))) & mask;

    // Memory operand first: in Intel operand order it precedes any immediate.
    operand_ref memory{0, operand_ref_kind::absolute_memory};
    bool has_memory = false;
    if (raw.disp_size != 0 && raw.address_width != 16) {
      const uint64_t disp = static_cast<uint64_t>(raw.disp) & mask;
      if (raw.has_modrm) {
        if (raw.mod == 0 && raw.rm == 5) {
          memory = is_64bit_ ? operand_ref{(next_ip + disp) & mask, operand_ref_kind::relative_memory}
                             : operand_ref{disp, operand_ref_kind::absolute_memory};
          has_memory = true;
        } else if (raw.mod == 0 && raw.rm == 4 && raw.has_sib && raw.sib_base == 5) {
          memory = {disp, operand_ref_kind::absolute_memory};
          has_memory = true;
        } else if (!is_64bit_ && raw.disp_size == 32) {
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
    if (has_memory && !with_writes && raw.memory_width >= 0) {
      // The table's own: no REX in 32-bit code, and a based operand has its base.
      memory.width = static_cast<uint8_t>(raw.memory_width);
      if (memory.kind == operand_ref_kind::based_memory) memory.base = raw.has_sib ? raw.sib_base : raw.rm;
    } else if (has_memory || with_writes) {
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
    if (raw.kind == mnemonic_kind::call || out.stack_change != 0) out.writes &= static_cast<uint16_t>(~(1u << 4));
    if (has_memory) {
      memory.indirect_target = indirect;
      memory.number = raw.reads_number;
      out.refs[out.ref_count++] = memory;
    }
    for (const auto &imm : raw.imm) {
      if (imm.size < 32 || imm.relative) continue;
      uint64_t value = imm.value;
      if (imm.size == 32) value &= 0xFFFFFFFFull;
      out.refs[out.ref_count++] = {value, operand_ref_kind::immediate};
    }
  }

  ZydisDecoder decoder_;
  ZydisDecoder full_;
  bool is_64bit_;
  ZydisMachineMode mode_;
  // Null sends every instruction to Zydis. Not owned: the table must outlive the decoder.
  const opcode_table *table_;
};

}  // namespace

std::unique_ptr<decoder> make_x86_decoder(bool is_64bit) { return std::make_unique<zydis_decoder>(is_64bit, true); }

// Both decoders share finish(), so comparing them checks the table's raw fields and operand
// widths, while a mistake in the rules of finish() would show in both alike.
std::unique_ptr<decoder> make_reference_x86_decoder(bool is_64bit) {
  return std::make_unique<zydis_decoder>(is_64bit, false);
}

}  // namespace tessarin::analysis
