// ARM64 through Capstone: its types stay in this file, behind our record.
#include <capstone/capstone.h>

#include <cstring>
#include <stdexcept>

#include "analysis/decoder.h"

namespace tessarin::analysis {
namespace {

uint8_t register_number(unsigned r) {
  if (r >= ARM64_REG_X0 && r <= ARM64_REG_X28) return static_cast<uint8_t>(r - ARM64_REG_X0);
  if (r >= ARM64_REG_W0 && r <= ARM64_REG_W30) return static_cast<uint8_t>(r - ARM64_REG_W0);
  if (r == ARM64_REG_X29) return 29;
  if (r == ARM64_REG_X30) return 30;
  return no_register;  // sp, the zero register, vector and system registers
}

// Bytes a load or store moves through one register, and whether they are
// read as a floating-point number.
uint8_t register_width(unsigned r, bool &number) {
  number = false;
  if ((r >= ARM64_REG_X0 && r <= ARM64_REG_X28) || r == ARM64_REG_X29 || r == ARM64_REG_X30 ||
      r == ARM64_REG_XZR || r == ARM64_REG_SP)
    return 8;
  if ((r >= ARM64_REG_W0 && r <= ARM64_REG_W30) || r == ARM64_REG_WZR || r == ARM64_REG_WSP) return 4;
  if (r >= ARM64_REG_B0 && r <= ARM64_REG_B31) return 1;
  if (r >= ARM64_REG_H0 && r <= ARM64_REG_H31) return 2;
  if (r >= ARM64_REG_S0 && r <= ARM64_REG_S31) return number = true, 4;
  if (r >= ARM64_REG_D0 && r <= ARM64_REG_D31) return number = true, 8;
  if (r >= ARM64_REG_Q0 && r <= ARM64_REG_Q31) return 16;  // memcpy of a literal, often text
  return 0;
}

enum class transfer : uint8_t { none, load, store };

transfer transfer_of(unsigned id, uint8_t &narrow) {
  narrow = 0;
  switch (id) {
    case ARM64_INS_LDRB: case ARM64_INS_LDRSB: case ARM64_INS_LDURB: case ARM64_INS_LDURSB:
    case ARM64_INS_LDARB: case ARM64_INS_LDAXRB: case ARM64_INS_LDXRB: case ARM64_INS_LDTRB: case ARM64_INS_LDTRSB:
      narrow = 1;
      return transfer::load;
    case ARM64_INS_LDRH: case ARM64_INS_LDRSH: case ARM64_INS_LDURH: case ARM64_INS_LDURSH:
    case ARM64_INS_LDARH: case ARM64_INS_LDAXRH: case ARM64_INS_LDXRH: case ARM64_INS_LDTRH: case ARM64_INS_LDTRSH:
      narrow = 2;
      return transfer::load;
    case ARM64_INS_LDRSW: case ARM64_INS_LDURSW: case ARM64_INS_LDTRSW: case ARM64_INS_LDPSW:
      narrow = 4;
      return transfer::load;
    case ARM64_INS_LDR: case ARM64_INS_LDUR: case ARM64_INS_LDP: case ARM64_INS_LDNP: case ARM64_INS_LDAR:
    case ARM64_INS_LDAXR: case ARM64_INS_LDXR: case ARM64_INS_LDTR: case ARM64_INS_LDAXP: case ARM64_INS_LDXP:
      return transfer::load;
    case ARM64_INS_STRB: case ARM64_INS_STURB: case ARM64_INS_STLRB: case ARM64_INS_STTRB:
      narrow = 1;
      return transfer::store;
    case ARM64_INS_STRH: case ARM64_INS_STURH: case ARM64_INS_STLRH: case ARM64_INS_STTRH:
      narrow = 2;
      return transfer::store;
    case ARM64_INS_STR: case ARM64_INS_STUR: case ARM64_INS_STP: case ARM64_INS_STNP: case ARM64_INS_STLR:
    case ARM64_INS_STTR:
      return transfer::store;
    default:
      return transfer::none;
  }
}

// x0-x18 and the link register: what a call leaves undefined.
constexpr uint32_t caller_saved = ((1u << 19) - 1) | 1u << 30;

// A general register field where 31 is the zero register or sp: neither
// holds an address we follow.
uint8_t field(uint32_t w, unsigned at) {
  const uint8_t r = static_cast<uint8_t>(w >> at & 31);
  return r == 31 ? no_register : r;
}
uint32_t bit_of(uint8_t r) { return r == no_register ? 0 : 1u << r; }
int64_t sign_extend(uint64_t v, unsigned bits) {
  return static_cast<int64_t>(v << (64 - bits)) >> (64 - bits);
}

// The commonest forms read straight from their bits, as the decoding
// library would read them (a test holds the two to agreement): the library
// prints every instruction as text, which costs most of its time. False:
// ask the library.
bool fast_decode(uint32_t w, uint64_t ip, instruction &out) {
  out.length = 4;
  if ((w & 0x7C000000) == 0x14000000) {  // b, bl
    out.target = ip + static_cast<uint64_t>(sign_extend(w & 0x3FFFFFF, 26) * 4);
    if (w >> 31) {
      out.flow = flow_kind::call;
      out.writes = caller_saved;
    } else {
      out.flow = flow_kind::jump;
    }
    return true;
  }
  if ((w & 0xFF000010) == 0x54000000) {  // b.cond
    const unsigned cc = w & 15;
    if (cc >= 14) return false;
    out.flow = flow_kind::branch;
    out.target = ip + static_cast<uint64_t>(sign_extend(w >> 5 & 0x7FFFF, 19) * 4);
    if (cc == 8) out.shape = insn_shape::above;
    if (cc == 2) out.shape = insn_shape::above_or_equal;
    return true;
  }
  if ((w & 0x7E000000) == 0x34000000) {  // cbz, cbnz
    out.flow = flow_kind::branch;
    out.target = ip + static_cast<uint64_t>(sign_extend(w >> 5 & 0x7FFFF, 19) * 4);
    return true;
  }
  if ((w & 0x7E000000) == 0x36000000) {  // tbz, tbnz
    out.flow = flow_kind::branch;
    out.target = ip + static_cast<uint64_t>(sign_extend(w >> 5 & 0x3FFF, 14) * 4);
    return true;
  }
  if ((w & 0xFFFFFC1F) == 0xD65F0000) {  // ret
    out.flow = flow_kind::stop;
    out.shape = insn_shape::ret;
    return true;
  }
  if ((w & 0xFFFFFC1F) == 0xD61F0000) {  // br
    out.flow = flow_kind::stop;
    out.shape = insn_shape::jump_register;
    out.reg = static_cast<uint8_t>(w >> 5 & 31) == 31 ? no_register : field(w, 5);
    return true;
  }
  if ((w & 0xFFFFFC1F) == 0xD63F0000) {  // blr
    out.writes = caller_saved;
    return true;
  }
  if (w == 0xD503201F) return true;  // nop
  if ((w & 0x1F000000) == 0x10000000) {  // adr, adrp
    const uint64_t imm = (w >> 29 & 3) | (w >> 5 & 0x7FFFF) << 2;
    out.op = register_op::load_address;
    out.op_register = field(w, 0);
    out.writes = bit_of(out.op_register);
    if (w >> 31) {
      out.op_immediate = static_cast<int64_t>((ip & ~uint64_t{0xFFF}) + static_cast<uint64_t>(sign_extend(imm, 21) << 12));
    } else {
      out.op_immediate = static_cast<int64_t>(ip + static_cast<uint64_t>(sign_extend(imm, 21)));
      out.shape = insn_shape::lea;
      out.refs[0] = {static_cast<uint64_t>(out.op_immediate), operand_ref_kind::relative_memory};
      out.ref_count = 1;
    }
    return true;
  }
  if ((w & 0x1F800000) == 0x11000000) {  // add, sub (immediate)
    const uint64_t imm = uint64_t{w >> 10 & 0xFFF} << ((w >> 22 & 1) ? 12 : 0);
    const uint8_t rd = field(w, 0), rn = field(w, 5);
    if (w >> 29 & 1) {  // subs (cmp where the result goes nowhere); adds is the library's
      if (!(w >> 30 & 1)) return false;
      if (rd == no_register) {
        out.shape = insn_shape::compare_immediate;
        out.reg = rn;
        out.shape_value = imm;
        out.writes = bit_of(rn);  // as the library counts it
        return true;
      }
      out.shape = insn_shape::sets_flags;
      out.writes = bit_of(rd);
      return true;
    }
    if (imm == 0 && (rd == no_register || rn == no_register)) return false;  // mov to or from sp
    out.writes = bit_of(rd);
    if (!(w >> 30 & 1)) {
      out.op = register_op::add_address;
      out.op_register = rd;
      out.op_source = rn;
      out.op_immediate = static_cast<int64_t>(imm);
    }
    return true;
  }
  if ((w & 0x1F800000) == 0x12800000) {  // movn, movz, movk
    if ((w >> 29 & 3) == 1 || (!(w >> 31) && (w >> 22 & 1))) return false;
    out.writes = bit_of(field(w, 0));
    return true;
  }
  if ((w & 0x1F000000) == 0x0A000000) {  // and, orr (mov), eor, shifted register
    if (!(w >> 31) && (w >> 15 & 1)) return false;
    if ((w >> 29 & 3) == 3) return false;  // ands, tst: the library's
    out.writes = bit_of(field(w, 0));
    return true;
  }
  if ((w & 0x3FE00800) == 0x1A800000) {  // csel, csinc (cset), csinv, csneg
    out.writes = bit_of(field(w, 0));
    return true;
  }
  if ((w & 0x3E000000) == 0x28000000) {  // ldp, stp of general registers
    const unsigned opc = w >> 30, index = w >> 23 & 3;
    const bool load = w >> 22 & 1;
    if (opc == 1 || opc == 3) return false;  // ldpsw, unallocated
    const uint8_t base = field(w, 5);
    const bool sp = (w >> 5 & 31) == 31;
    if (index != 2 && !sp) return false;  // writeback or no-allocate off another base: the library's
    if (index == 0) return false;
    if (load && (w & 31) == (w >> 10 & 31)) return false;  // one register loaded twice: refused
    const unsigned scale = opc == 2 ? 3 : 2;
    if (load) out.writes = bit_of(field(w, 0)) | bit_of(field(w, 10));
    if (base != no_register) {
      out.refs[0] = {static_cast<uint64_t>(sign_extend(w >> 15 & 0x7F, 7) * (int64_t{1} << scale)),
                     operand_ref_kind::based_memory, base};
      out.refs[0].width = static_cast<uint8_t>(2u << scale);
      out.ref_count = 1;
    }
    return true;
  }
  const bool unscaled = (w & 0x3B200C00) == 0x38000000;              // ldur, stur
  const bool sp_writeback = (w & 0x3B200400) == 0x38000400 && (w >> 5 & 31) == 31;  // [sp, #imm]!, [sp], #imm
  if ((w & 0x3B000000) == 0x39000000 || unscaled || sp_writeback) {  // ldr, str
    const unsigned size = w >> 30, opc = w >> 22 & 3;
    const bool simd = w >> 26 & 1;
    uint8_t width = 0;
    bool load = false, number = false;
    if (simd) {
      if (opc >= 2 && size != 0) return false;
      width = opc >= 2 ? 16 : static_cast<uint8_t>(1u << size);
      number = opc < 2 && size >= 2;
      load = opc & 1;
    } else {
      if (opc == 0 || opc == 1) {
        width = static_cast<uint8_t>(1u << size);
        load = opc == 1;
      } else if (opc == 2 && size < 3) {
        width = static_cast<uint8_t>(1u << size);  // ldrsb, ldrsh, ldrsw into x
        load = true;
      } else if (opc == 3 && size < 2) {
        width = static_cast<uint8_t>(1u << size);  // ldrsb, ldrsh into w
        load = true;
      } else {
        return false;  // prfm, unallocated
      }
      if (load) out.writes = bit_of(field(w, 0));
    }
    const unsigned scale = simd && opc >= 2 ? 4 : size;
    if (const uint8_t base = field(w, 5); base != no_register && !sp_writeback) {
      const uint64_t disp = unscaled ? static_cast<uint64_t>(sign_extend(w >> 12 & 0x1FF, 9))
                                     : uint64_t{w >> 10 & 0xFFF} << scale;
      out.refs[0] = {disp, operand_ref_kind::based_memory, base};
      out.refs[0].width = width;
      out.refs[0].number = number;
      out.ref_count = 1;
    }
    return true;
  }
  return false;
}

class arm64_decoder final : public decoder {
 public:
  explicit arm64_decoder(bool fast) : fast_(fast) {
    if (cs_open(CS_ARCH_ARM64, CS_MODE_ARM, &handle_) != CS_ERR_OK) throw std::runtime_error("capstone: no ARM64");
    cs_option(handle_, CS_OPT_DETAIL, CS_OPT_ON);
    insn_ = cs_malloc(handle_);
    if (!insn_) {
      cs_close(&handle_);
      throw std::bad_alloc();
    }
  }
  ~arm64_decoder() override {
    cs_free(insn_, 1);
    cs_close(&handle_);
  }
  arm64_decoder(const arm64_decoder &) = delete;
  arm64_decoder &operator=(const arm64_decoder &) = delete;

  bool decode(const uint8_t *bytes, size_t available, uint64_t ip, instruction &out, bool) const override {
    out = instruction{};
    if (available < 4 || (ip & 3) != 0) return false;
    const uint32_t word = uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
                          uint32_t{bytes[3]} << 24;
    if (fast_ && fast_decode(word, ip, out)) return true;
    out = instruction{};
    const uint8_t *code = bytes;
    size_t size = 4;
    uint64_t address = ip;
    if (!cs_disasm_iter(handle_, &code, &size, &address, insn_)) return false;
    out.length = 4;
    const cs_arm64 &a = insn_->detail->arm64;
    const unsigned id = insn_->id;
    auto last_immediate = [&]() -> uint64_t {
      for (int k = a.op_count - 1; k >= 0; --k)
        if (a.operands[k].type == ARM64_OP_IMM) return static_cast<uint64_t>(a.operands[k].imm);
      return 0;
    };
    switch (id) {
      case ARM64_INS_B:
        out.flow = a.cc == ARM64_CC_INVALID || a.cc == ARM64_CC_AL ? flow_kind::jump : flow_kind::branch;
        out.target = last_immediate();
        if (a.cc == ARM64_CC_HI) out.shape = insn_shape::above;
        if (a.cc == ARM64_CC_HS) out.shape = insn_shape::above_or_equal;
        return true;
      case ARM64_INS_BL:
        out.flow = flow_kind::call;
        out.target = last_immediate();
        out.writes = caller_saved;
        return true;
      case ARM64_INS_CBZ: case ARM64_INS_CBNZ: case ARM64_INS_TBZ: case ARM64_INS_TBNZ:
        out.flow = flow_kind::branch;
        out.target = last_immediate();
        return true;
      case ARM64_INS_RET: case ARM64_INS_ERET:
        out.flow = flow_kind::stop;
        out.shape = insn_shape::ret;
        return true;
      case ARM64_INS_BR:
        out.flow = flow_kind::stop;
        out.shape = insn_shape::jump_register;
        if (a.op_count != 0 && a.operands[0].type == ARM64_OP_REG) out.reg = register_number(a.operands[0].reg);
        return true;
      case ARM64_INS_BLR:
        out.writes = caller_saved;
        return true;
      case ARM64_INS_BRK: case ARM64_INS_HLT:
        out.flow = flow_kind::stop;
        return true;
      case ARM64_INS_ADR: case ARM64_INS_ADRP:
        if (a.op_count == 2 && a.operands[0].type == ARM64_OP_REG && a.operands[1].type == ARM64_OP_IMM) {
          out.op = register_op::load_address;
          out.op_register = register_number(a.operands[0].reg);
          out.op_immediate = a.operands[1].imm;
          if (out.op_register != no_register) out.writes = 1u << out.op_register;
          if (id == ARM64_INS_ADR) {
            out.shape = insn_shape::lea;
            out.refs[0] = {static_cast<uint64_t>(a.operands[1].imm), operand_ref_kind::relative_memory};
            out.ref_count = 1;
          }
        }
        return true;
      default:
        break;
    }
    uint8_t narrow = 0;
    const transfer t = transfer_of(id, narrow);
    if (t != transfer::none) {
      memory_operand(a, t, narrow, id, out);
    } else if (id == ARM64_INS_CMP && a.op_count == 2 && a.operands[0].type == ARM64_OP_REG &&
               a.operands[1].type == ARM64_OP_IMM) {
      out.shape = insn_shape::compare_immediate;
      out.reg = register_number(a.operands[0].reg);
      uint64_t imm = static_cast<uint64_t>(a.operands[1].imm);
      if (a.operands[1].shift.type == ARM64_SFT_LSL) imm <<= a.operands[1].shift.value;
      out.shape_value = imm;
    } else if (id == ARM64_INS_ADD && a.op_count == 3 && a.operands[0].type == ARM64_OP_REG &&
               a.operands[1].type == ARM64_OP_REG && a.operands[2].type == ARM64_OP_REG) {
      out.shape = insn_shape::add_scaled;
      out.op_register = register_number(a.operands[0].reg);
      out.op_source = register_number(a.operands[1].reg);
      out.reg = register_number(a.operands[2].reg);
      const cs_arm64_op &e = a.operands[2];
      out.shape_value = e.shift.type == ARM64_SFT_LSL ? e.shift.value : 0;
      // An extended register (sxtb, uxth, ...) reads only its low bytes.
      switch (e.ext) {
        case ARM64_EXT_SXTB: out.shape_value |= 0x100 | 1u << 12; break;
        case ARM64_EXT_SXTH: out.shape_value |= 0x100 | 2u << 12; break;
        case ARM64_EXT_SXTW: out.shape_value |= 0x100 | 4u << 12; break;
        case ARM64_EXT_UXTB: out.shape_value |= 1u << 12; break;
        case ARM64_EXT_UXTH: out.shape_value |= 2u << 12; break;
        case ARM64_EXT_UXTW: out.shape_value |= 4u << 12; break;
        default: break;
      }
      if (e.shift.type != ARM64_SFT_INVALID && e.shift.type != ARM64_SFT_LSL) out.shape = insn_shape::other;
    } else if (id == ARM64_INS_ADD && a.op_count == 3 && a.operands[0].type == ARM64_OP_REG &&
               a.operands[1].type == ARM64_OP_REG && a.operands[2].type == ARM64_OP_IMM) {
      out.op = register_op::add_address;
      out.op_register = register_number(a.operands[0].reg);
      out.op_source = register_number(a.operands[1].reg);
      uint64_t imm = static_cast<uint64_t>(a.operands[2].imm);
      if (a.operands[2].shift.type == ARM64_SFT_LSL) imm <<= a.operands[2].shift.value;
      out.op_immediate = static_cast<int64_t>(imm);
    }
    written_registers(a, t, out);
    if (a.update_flags && out.shape == insn_shape::other) out.shape = insn_shape::sets_flags;
    return true;
  }

 private:
  static void memory_operand(const cs_arm64 &a, transfer t, uint8_t narrow, unsigned id, instruction &out) {
    if (a.op_count < 2 || a.operands[0].type != ARM64_OP_REG) return;
    bool number = false;
    uint8_t width = narrow ? narrow : register_width(a.operands[0].reg, number);
    if (narrow) number = false;
    const cs_arm64_op &last = a.operands[a.op_count - 1];
    // A pair moves two registers.
    const bool pair = a.op_count >= 3 && a.operands[1].type == ARM64_OP_REG &&
                      (last.type == ARM64_OP_MEM || a.operands[2].type == ARM64_OP_MEM);
    if (pair && !narrow) width = static_cast<uint8_t>(width * 2);
    (void)t;
    for (uint8_t k = 1; k < a.op_count; ++k) {
      const cs_arm64_op &op = a.operands[k];
      if (op.type == ARM64_OP_IMM && t == transfer::load && k == 1) {
        // A literal load: ldr reg, label.
        out.refs[0] = {static_cast<uint64_t>(op.imm), operand_ref_kind::relative_memory};
        out.refs[0].width = width;
        out.refs[0].number = number;
        out.ref_count = 1;
        return;
      }
      if (op.type != ARM64_OP_MEM) continue;
      if (op.mem.index != ARM64_REG_INVALID) {
        // Register-indexed: no fixed address, but maybe a table's entry.
        if (t == transfer::load && k == 1 && !number) {
          out.shape = insn_shape::load_indexed;
          out.op_register = register_number(a.operands[0].reg);
          out.op_source = register_number(op.mem.base);
          out.reg = register_number(op.mem.index);
          const bool sign = id == ARM64_INS_LDRSB || id == ARM64_INS_LDRSH || id == ARM64_INS_LDRSW;
          out.shape_value = width | (sign ? 0x100u : 0u);
        }
        return;
      }
      const uint8_t base = register_number(op.mem.base);
      if (base == no_register) return;
      out.refs[0] = {static_cast<uint64_t>(int64_t{op.mem.disp}), operand_ref_kind::based_memory, base};
      out.refs[0].width = width;
      out.refs[0].number = number;
      out.ref_count = 1;
      return;
    }
  }

  static void written_registers(const cs_arm64 &a, transfer t, instruction &out) {
    uint32_t writes = 0;
    bool any_access = false;
    for (uint8_t k = 0; k < a.op_count; ++k) {
      const cs_arm64_op &op = a.operands[k];
      if (op.access != 0) any_access = true;
      if (op.type == ARM64_OP_REG && (op.access & CS_AC_WRITE)) {
        const uint8_t n = register_number(op.reg);
        if (n != no_register) writes |= 1u << n;
      }
      if (op.type == ARM64_OP_MEM && a.writeback) {
        const uint8_t n = register_number(op.mem.base);
        if (n != no_register) writes |= 1u << n;
      }
    }
    // Where the decoding library says nothing, the first register of any
    // instruction but a store is its destination (and a load pair's second).
    if (!any_access && t != transfer::store && a.op_count != 0 && a.operands[0].type == ARM64_OP_REG) {
      const uint8_t n = register_number(a.operands[0].reg);
      if (n != no_register) writes |= 1u << n;
      if (t == transfer::load && a.op_count >= 3 && a.operands[1].type == ARM64_OP_REG) {
        const uint8_t m = register_number(a.operands[1].reg);
        if (m != no_register) writes |= 1u << m;
      }
    }
    out.writes = writes;
  }

  bool fast_;
  csh handle_ = 0;
  cs_insn *insn_ = nullptr;
};

}  // namespace

std::unique_ptr<decoder> make_arm64_decoder() { return std::make_unique<arm64_decoder>(true); }
std::unique_ptr<decoder> make_reference_arm64_decoder() { return std::make_unique<arm64_decoder>(false); }

}  // namespace tessarin::analysis
