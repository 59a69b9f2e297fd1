// The one file that knows Zydis. Minimal mode: the raw fields (ModRM, SIB,
// displacement, immediates) say all the analysis needs, so operands are
// never decoded.
#include <Zydis/Zydis.h>

#include "analysis/decoder.h"

namespace tessarin::analysis {
namespace {

class zydis_decoder final : public decoder {
 public:
  explicit zydis_decoder(bool is_64bit) : is_64bit_(is_64bit) {
    ZydisDecoderInit(&decoder_, is_64bit ? ZYDIS_MACHINE_MODE_LONG_64 : ZYDIS_MACHINE_MODE_LEGACY_32,
                     is_64bit ? ZYDIS_STACK_WIDTH_64 : ZYDIS_STACK_WIDTH_32);
    ZydisDecoderEnableMode(&decoder_, ZYDIS_DECODER_MODE_MINIMAL, ZYAN_TRUE);
  }

  bool decode(const uint8_t *bytes, size_t available, uint64_t ip, instruction &out) const override {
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

    const auto &raw = insn.raw;
    const bool relative = raw.imm[0].size != 0 && raw.imm[0].is_relative;
    const bool register_operand = raw.modrm.offset != 0 && raw.modrm.mod == 3;
    switch (insn.mnemonic) {
      case ZYDIS_MNEMONIC_CALL:
        out.flow = relative ? flow_kind::call : flow_kind::next;
        if (!relative && !register_operand) out.shape = insn_shape::call_memory;
        break;
      case ZYDIS_MNEMONIC_JMP:
        out.flow = relative ? flow_kind::jump : flow_kind::stop;
        if (!relative) {
          out.shape = register_operand ? insn_shape::jump_register : insn_shape::jump_memory;
          if (!register_operand && raw.sib.offset != 0 && raw.sib.index != 4) out.shape_value = uint64_t{1} << raw.sib.scale;
        }
        break;
      case ZYDIS_MNEMONIC_CMP:
        if (raw.imm[0].size != 0) {
          out.shape = insn_shape::compare_immediate;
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
      default:
        // Every other relative immediate belongs to a conditional jump (Jcc, LOOP, JCXZ).
        if (relative) out.flow = flow_kind::branch;
        break;
    }
    if (out.flow == flow_kind::jump || out.flow == flow_kind::branch || out.flow == flow_kind::call)
      out.target = (next_ip + static_cast<uint64_t>(raw.imm[0].value.s)) & mask;

    // Memory operand first: in Intel operand order it precedes any immediate.
    if (raw.disp.size != 0 && insn.address_width != 16) {
      const uint64_t disp = static_cast<uint64_t>(raw.disp.value) & mask;
      if (raw.modrm.offset != 0) {
        if (raw.modrm.mod == 0 && raw.modrm.rm == 5) {
          if (is_64bit_)
            out.refs[out.ref_count++] = {(next_ip + disp) & mask, operand_ref_kind::relative_memory};
          else
            out.refs[out.ref_count++] = {disp, operand_ref_kind::absolute_memory};
        } else if (raw.modrm.mod == 0 && raw.modrm.rm == 4 && raw.sib.offset != 0 && raw.sib.base == 5) {
          out.refs[out.ref_count++] = {disp, operand_ref_kind::absolute_memory};
        }
      } else {
        // moffs: MOV to or from a full absolute address.
        out.refs[out.ref_count++] = {disp, operand_ref_kind::absolute_memory};
      }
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
  bool is_64bit_;
};

}  // namespace

std::unique_ptr<decoder> make_x86_decoder(bool is_64bit) {
  return std::make_unique<zydis_decoder>(is_64bit);
}

}  // namespace tessarin::analysis
