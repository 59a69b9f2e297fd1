// The one file that knows Zydis. Minimal mode: the raw fields (ModRM, SIB,
// displacement, immediates) say all the analysis needs, so operands are
// never decoded.
//
// Most instructions of compiled code are a few plain one- and two-byte
// opcodes with at most a REX prefix: those are read here from a table, at a
// fraction of Zydis's cost, and everything else (other prefixes, VEX, the
// opcodes some of whose forms are invalid) goes to Zydis. The two agree on
// every form the table takes; the tests hold them to it.
#include <Zydis/Zydis.h>

#include <array>

#include "analysis/decoder.h"

namespace tessarin::analysis {
namespace {

// What the analysis reads of an instruction, whoever decoded it.
enum class mnemonic_kind : uint8_t { other, call, jmp, cmp, jnbe, jnb, lea, ret, stop };

struct raw_immediate {
  uint8_t size = 0;  // bits; 0: none
  bool relative = false;
  uint64_t value = 0;  // sign-extended where the operand is signed
};

struct raw_fields {
  uint8_t length = 0;
  mnemonic_kind kind = mnemonic_kind::other;
  bool has_modrm = false, has_sib = false;
  uint8_t mod = 0, rm = 0, sib_scale = 0, sib_index = 0, sib_base = 0;
  uint8_t disp_size = 0;
  int64_t disp = 0;
  uint8_t address_width = 0;
  raw_immediate imm[2];
};

void finish(const raw_fields &raw, bool is_64bit, uint64_t ip, instruction &out) {
  const uint64_t mask = is_64bit ? ~uint64_t{0} : 0xFFFFFFFFull;
  const uint64_t next_ip = (ip + raw.length) & mask;
  out.length = raw.length;
  out.flow = flow_kind::next;
  out.ref_count = 0;
  out.target = 0;
  out.shape = insn_shape::other;
  out.shape_value = 0;

  const bool relative = raw.imm[0].size != 0 && raw.imm[0].relative;
  const bool register_operand = raw.has_modrm && raw.mod == 3;
  switch (raw.kind) {
    case mnemonic_kind::call:
      out.flow = relative ? flow_kind::call : flow_kind::next;
      if (!relative && !register_operand) out.shape = insn_shape::call_memory;
      break;
    case mnemonic_kind::jmp:
      out.flow = relative ? flow_kind::jump : flow_kind::stop;
      if (!relative) {
        out.shape = register_operand ? insn_shape::jump_register : insn_shape::jump_memory;
        if (!register_operand && raw.has_sib && raw.sib_index != 4) out.shape_value = uint64_t{1} << raw.sib_scale;
      }
      break;
    case mnemonic_kind::cmp:
      if (raw.imm[0].size != 0) {
        out.shape = insn_shape::compare_immediate;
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
      break;
    case mnemonic_kind::ret:
      out.shape = insn_shape::ret;
      out.flow = flow_kind::stop;
      break;
    case mnemonic_kind::stop:
      out.flow = flow_kind::stop;
      break;
    case mnemonic_kind::other:
      // Every other relative immediate belongs to a conditional jump (Jcc, LOOP, JCXZ).
      if (relative) out.flow = flow_kind::branch;
      break;
  }
  if (out.flow == flow_kind::jump || out.flow == flow_kind::branch || out.flow == flow_kind::call)
    out.target = (next_ip + raw.imm[0].value) & mask;

  // Memory operand first: in Intel operand order it precedes any immediate.
  if (raw.disp_size != 0 && raw.address_width != 16) {
    const uint64_t disp = static_cast<uint64_t>(raw.disp) & mask;
    if (raw.has_modrm) {
      if (raw.mod == 0 && raw.rm == 5) {
        if (is_64bit)
          out.refs[out.ref_count++] = {(next_ip + disp) & mask, operand_ref_kind::relative_memory};
        else
          out.refs[out.ref_count++] = {disp, operand_ref_kind::absolute_memory};
      } else if (raw.mod == 0 && raw.rm == 4 && raw.has_sib && raw.sib_base == 5) {
        out.refs[out.ref_count++] = {disp, operand_ref_kind::absolute_memory};
      }
    } else {
      // moffs: MOV to or from a full absolute address.
      out.refs[out.ref_count++] = {disp, operand_ref_kind::absolute_memory};
    }
  }
  for (const auto &imm : raw.imm) {
    if (imm.size < 32 || imm.relative) continue;
    uint64_t value = imm.value;
    if (imm.size == 32) value &= 0xFFFFFFFFull;
    out.refs[out.ref_count++] = {value, operand_ref_kind::immediate};
  }
}

mnemonic_kind kind_of(ZydisMnemonic m) {
  switch (m) {
    case ZYDIS_MNEMONIC_CALL: return mnemonic_kind::call;
    case ZYDIS_MNEMONIC_JMP: return mnemonic_kind::jmp;
    case ZYDIS_MNEMONIC_CMP: return mnemonic_kind::cmp;
    case ZYDIS_MNEMONIC_JNBE: return mnemonic_kind::jnbe;
    case ZYDIS_MNEMONIC_JNB: return mnemonic_kind::jnb;
    case ZYDIS_MNEMONIC_LEA: return mnemonic_kind::lea;
    case ZYDIS_MNEMONIC_RET: return mnemonic_kind::ret;
    case ZYDIS_MNEMONIC_IRET:
    case ZYDIS_MNEMONIC_IRETD:
    case ZYDIS_MNEMONIC_IRETQ:
    case ZYDIS_MNEMONIC_UD0:
    case ZYDIS_MNEMONIC_UD1:
    case ZYDIS_MNEMONIC_UD2:
    case ZYDIS_MNEMONIC_HLT:
    case ZYDIS_MNEMONIC_INT3: return mnemonic_kind::stop;
    default: return mnemonic_kind::other;
  }
}

// An opcode's form in the table. Where only some ModRM reg values are taken,
// the others go to Zydis.
enum form_bits : uint16_t {
  taken = 1,        // decoded here at all
  modrm = 2,
  imm8 = 4,
  imm16 = 8,
  imm32 = 16,       // 32 bits, or 64 for B8+r with REX.W
  rel8 = 32,
  rel32 = 64,
  no_rex = 128,     // a REX prefix before it goes to Zydis
  memory_only = 256,  // ModRM mod 3 goes to Zydis
};

struct form {
  uint16_t bits = 0;
  mnemonic_kind kind = mnemonic_kind::other;
  uint8_t regs = 0xFF;  // the ModRM reg values taken; bit r for reg r
  mnemonic_kind kind_of_reg[8] = {};  // for group opcodes, the kind by reg
  bool by_reg = false;
  uint8_t imm_by_reg = 0;  // bit r: reg r has an 8- or 32-bit immediate (the form's)
};

struct opcode_table {
  std::array<form, 256> one{}, two{};
};

opcode_table make_table(bool is_64bit) {
  opcode_table t;
  auto &one = t.one;
  auto set = [](form &f, uint16_t bits, mnemonic_kind kind = mnemonic_kind::other) {
    f.bits = static_cast<uint16_t>(bits | taken);
    f.kind = kind;
  };
  for (int base = 0; base < 0x40; base += 8) {
    const mnemonic_kind k = base == 0x38 ? mnemonic_kind::cmp : mnemonic_kind::other;
    for (int i = 0; i < 4; ++i) set(one[base + i], modrm, k);
    set(one[base + 4], imm8, k);
    set(one[base + 5], imm32, k);
  }
  if (!is_64bit)
    for (int i = 0x40; i < 0x50; ++i) set(one[i], 0);  // inc, dec
  for (int i = 0x50; i < 0x60; ++i) set(one[i], 0);  // push, pop
  if (is_64bit) set(one[0x63], modrm);                // movsxd
  set(one[0x68], imm32);
  set(one[0x69], modrm | imm32);
  set(one[0x6A], imm8);
  set(one[0x6B], modrm | imm8);
  for (int i = 0x70; i < 0x80; ++i)
    set(one[i], rel8 | no_rex, i == 0x77 ? mnemonic_kind::jnbe : i == 0x73 ? mnemonic_kind::jnb : mnemonic_kind::other);
  for (int op : {0x80, 0x81, 0x83}) {
    set(one[op], modrm | (op == 0x81 ? imm32 : imm8));
    one[op].by_reg = true;
    one[op].kind_of_reg[7] = mnemonic_kind::cmp;
  }
  for (int i = 0x84; i < 0x8C; ++i) set(one[i], modrm);  // test, xchg, mov
  set(one[0x8D], modrm | memory_only, mnemonic_kind::lea);
  for (int i = 0x90; i < 0x9A; ++i) set(one[i], 0);  // nop, xchg, cwde, cdq
  set(one[0xA8], imm8);
  set(one[0xA9], imm32);
  for (int i = 0xB0; i < 0xB8; ++i) set(one[i], imm8);
  for (int i = 0xB8; i < 0xC0; ++i) set(one[i], imm32);
  for (int op : {0xC0, 0xC1, 0xD0, 0xD1, 0xD2, 0xD3}) {
    set(one[op], modrm | (op < 0xD0 ? imm8 : 0));
    one[op].regs = 0xFF & ~(1 << 6);
  }
  set(one[0xC2], imm16 | no_rex, mnemonic_kind::ret);
  set(one[0xC3], no_rex, mnemonic_kind::ret);
  set(one[0xC6], modrm | imm8);
  one[0xC6].regs = 1;
  set(one[0xC7], modrm | imm32);
  one[0xC7].regs = 1;
  set(one[0xC9], no_rex);
  set(one[0xCC], no_rex, mnemonic_kind::stop);
  set(one[0xE8], rel32 | no_rex, mnemonic_kind::call);
  set(one[0xE9], rel32 | no_rex, mnemonic_kind::jmp);
  set(one[0xEB], rel8 | no_rex, mnemonic_kind::jmp);
  set(one[0xF4], no_rex, mnemonic_kind::stop);
  for (int op : {0xF6, 0xF7}) {
    set(one[op], modrm);
    one[op].regs = 0xFF & ~(1 << 1);
    one[op].imm_by_reg = 1;  // test r/m, imm
  }
  set(one[0xFE], modrm);
  one[0xFE].regs = 0x03;
  set(one[0xFF], modrm);
  one[0xFF].regs = 0x01 | 0x02 | 0x04 | 0x10 | 0x40;  // inc, dec, call, jmp, push
  one[0xFF].by_reg = true;
  one[0xFF].kind_of_reg[2] = mnemonic_kind::call;
  one[0xFF].kind_of_reg[4] = mnemonic_kind::jmp;

  auto &two = t.two;
  set(two[0x0B], no_rex, mnemonic_kind::stop);  // ud2
  set(two[0x1F], modrm);                        // nop r/m
  two[0x1F].regs = 1;
  for (int i = 0x40; i < 0x50; ++i) set(two[i], modrm);  // cmovcc
  for (int i = 0x80; i < 0x90; ++i)
    set(two[i], rel32 | no_rex, i == 0x87 ? mnemonic_kind::jnbe : i == 0x83 ? mnemonic_kind::jnb : mnemonic_kind::other);
  for (int i = 0x90; i < 0xA0; ++i) {  // setcc
    set(two[i], modrm);
    two[i].regs = 1;
  }
  set(two[0xAF], modrm);  // imul
  for (int op : {0xB6, 0xB7, 0xBE, 0xBF}) set(two[op], modrm);  // movzx, movsx
  return t;
}

const opcode_table &table(bool is_64bit) {
  static const opcode_table t64 = make_table(true), t32 = make_table(false);
  return is_64bit ? t64 : t32;
}

int64_t sign_extend(uint64_t v, unsigned bits) {
  const uint64_t m = uint64_t{1} << (bits - 1);
  return static_cast<int64_t>((v ^ m) - m);
}

uint64_t little(const uint8_t *p, unsigned n) {
  uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

// False when the table does not take the bytes: Zydis decides.
bool decode_common(const opcode_table &t, bool is_64bit, const uint8_t *b, size_t available, raw_fields &raw) {
  size_t p = 0;
  bool rex_w = false, rex = false;
  if (available >= 4 && b[0] == 0xF3 && b[1] == 0x0F && b[2] == 0x1E && (b[3] == 0xFA || b[3] == 0xFB)) {
    raw.length = 4;  // endbr64, endbr32: a function's first instruction under CET
    raw.address_width = is_64bit ? 64 : 32;
    return true;
  }
  if (is_64bit && available > 0 && (b[0] & 0xF0) == 0x40) {
    rex = true;
    rex_w = (b[0] & 8) != 0;
    p = 1;
  }
  if (p >= available) return false;
  const bool two_byte = b[p] == 0x0F;
  if (two_byte && ++p >= available) return false;
  const uint8_t opcode = b[p++];
  const form *f = two_byte ? &t.two[opcode] : &t.one[opcode];
  if (!(f->bits & taken) || (rex && (f->bits & no_rex))) return false;
  raw.kind = f->kind;
  uint16_t bits = f->bits;
  if (bits & modrm) {
    if (p >= available) return false;
    const uint8_t m = b[p++];
    raw.has_modrm = true;
    raw.mod = m >> 6;
    raw.rm = m & 7;
    const uint8_t reg = (m >> 3) & 7;
    if (!((f->regs >> reg) & 1) || (raw.mod == 3 && (bits & memory_only))) return false;
    if (f->by_reg) raw.kind = f->kind_of_reg[reg];
    if (f->imm_by_reg) bits = static_cast<uint16_t>(bits | (((f->imm_by_reg >> reg) & 1) ? (opcode == 0xF6 ? imm8 : imm32) : 0));
    if (raw.mod != 3 && raw.rm == 4) {
      if (p >= available) return false;
      const uint8_t s = b[p++];
      raw.has_sib = true;
      raw.sib_scale = s >> 6;
      raw.sib_index = (s >> 3) & 7;
      raw.sib_base = s & 7;
    }
    unsigned disp = raw.mod == 1 ? 1 : raw.mod == 2 ? 4 : 0;
    if (raw.mod == 0 && (raw.rm == 5 || (raw.has_sib && raw.sib_base == 5))) disp = 4;
    if (disp) {
      if (p + disp > available) return false;
      raw.disp_size = static_cast<uint8_t>(8 * disp);
      raw.disp = sign_extend(little(b + p, disp), 8 * disp);
      p += disp;
    }
  }
  unsigned imm = 0;
  bool relative = false;
  if (bits & (imm8 | rel8)) imm = 1;
  if (bits & imm16) imm = 2;
  if (bits & (imm32 | rel32)) imm = 4;
  if (!two_byte && rex_w && opcode >= 0xB8 && opcode <= 0xBF) imm = 8;  // mov r64, imm64
  relative = (bits & (rel8 | rel32)) != 0;
  if (imm) {
    if (p + imm > available) return false;
    raw.imm[0].size = static_cast<uint8_t>(8 * imm);
    raw.imm[0].relative = relative;
    const uint64_t v = little(b + p, imm);
    raw.imm[0].value = imm == 8 ? v : static_cast<uint64_t>(sign_extend(v, 8 * imm));
    p += imm;
  }
  raw.length = static_cast<uint8_t>(p);
  raw.address_width = is_64bit ? 64 : 32;
  return true;
}

class zydis_decoder final : public decoder {
 public:
  zydis_decoder(bool is_64bit, bool table_first) : is_64bit_(is_64bit), table_(table_first ? &table(is_64bit) : nullptr) {
    ZydisDecoderInit(&decoder_, is_64bit ? ZYDIS_MACHINE_MODE_LONG_64 : ZYDIS_MACHINE_MODE_LEGACY_32,
                     is_64bit ? ZYDIS_STACK_WIDTH_64 : ZYDIS_STACK_WIDTH_32);
    ZydisDecoderEnableMode(&decoder_, ZYDIS_DECODER_MODE_MINIMAL, ZYAN_TRUE);
  }

  bool decode(const uint8_t *bytes, size_t available, uint64_t ip, instruction &out) const override {
    raw_fields raw;
    if (!table_ || !decode_common(*table_, is_64bit_, bytes, available, raw)) {
      raw = raw_fields{};
      if (!decode_zydis(bytes, available, raw)) return false;
    }
    finish(raw, is_64bit_, ip, out);
    return true;
  }

 private:
  bool decode_zydis(const uint8_t *bytes, size_t available, raw_fields &raw) const {
    ZydisDecoderContext context;
    ZydisDecodedInstruction insn;
    if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&decoder_, &context, bytes, available, &insn))) return false;
    raw.length = insn.length;
    raw.kind = kind_of(insn.mnemonic);
    raw.has_modrm = insn.raw.modrm.offset != 0;
    raw.mod = insn.raw.modrm.mod;
    raw.rm = insn.raw.modrm.rm;
    raw.has_sib = insn.raw.sib.offset != 0;
    raw.sib_scale = insn.raw.sib.scale;
    raw.sib_index = insn.raw.sib.index;
    raw.sib_base = insn.raw.sib.base;
    raw.disp_size = insn.raw.disp.size;
    raw.disp = insn.raw.disp.value;
    raw.address_width = static_cast<uint8_t>(insn.address_width);
    for (int i = 0; i < 2; ++i) {
      raw.imm[i].size = insn.raw.imm[i].size;
      raw.imm[i].relative = insn.raw.imm[i].is_relative;
      raw.imm[i].value = insn.raw.imm[i].value.u;
    }
    return true;
  }

  ZydisDecoder decoder_;
  bool is_64bit_;
  const opcode_table *table_;
};

}  // namespace

std::unique_ptr<decoder> make_x86_decoder(bool is_64bit) { return std::make_unique<zydis_decoder>(is_64bit, true); }

std::unique_ptr<decoder> make_reference_x86_decoder(bool is_64bit) {
  return std::make_unique<zydis_decoder>(is_64bit, false);
}

}  // namespace tessarin::analysis
