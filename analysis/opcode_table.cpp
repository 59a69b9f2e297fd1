/*
 * Decodes plain x86 opcodes by table lookup into the fields the analysis reads. make_table fills
 * one table for one-byte opcodes and one for those after 0F, and common_opcodes keeps a pair for
 * each bitness. decode_common then walks the bytes in encoding order (REX, opcode, ModRM, SIB,
 * displacement, immediate), the opcode's entry telling it which parts follow. When it returns
 * false, raw may be partly filled and must not be used.
 */
#include "analysis/opcode_table.h"

#include <array>

namespace tessarin::analysis {

// An opcode's form in the table. Where only some ModRM reg values are taken,
// the others go to Zydis.
struct opcode_form {
  // A mask of form_bits; an entry left at 0 lacks the taken bit, so its opcode goes to Zydis.
  uint16_t bits = 0;
  mnemonic_kind kind = mnemonic_kind::other;
  uint8_t regs = 0xFF;  // the ModRM reg values taken; bit r for reg r
  // Read in place of kind when by_reg is set; a reg with no kind given stays other.
  mnemonic_kind kind_of_reg[8] = {};  // for group opcodes, the kind by reg
  bool by_reg = false;
  uint8_t imm_by_reg = 0;  // bit r: reg r has an 8- or 32-bit immediate (the form's)
};

struct opcode_table {
  std::array<opcode_form, 256> one{}, two{};
};

namespace {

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
  byte_operand = 512,  // operand width 8
  stack_operand = 1024,  // operand width that of the stack
};

using form = opcode_form;

opcode_table make_table(bool is_64bit) {
  opcode_table t;
  auto &one = t.one;
  // Touches only bits and kind, so regs, by_reg and the rest are adjusted separately on the entry.
  auto set = [](form &f, uint16_t bits, mnemonic_kind kind = mnemonic_kind::other) {
    f.bits = static_cast<uint16_t>(bits | taken);
    f.kind = kind;
  };
  // The arithmetic opcodes come in blocks of eight with one shape: four ModRM forms, then the
  // accumulator with an immediate. For sub these are 28 to 2B, 2C and 2D. The last two bytes of
  // each block stay untaken.
  for (int base = 0; base < 0x40; base += 8) {
    const mnemonic_kind k = base == 0x38   ? mnemonic_kind::cmp
                            : base == 0x28 ? mnemonic_kind::sub
                            : base == 0x00 ? mnemonic_kind::add
                                           : mnemonic_kind::other;
    for (int i = 0; i < 4; ++i) set(one[base + i], modrm | (i % 2 == 0 ? byte_operand : 0), k);
    set(one[base + 4], imm8 | byte_operand, k);
    set(one[base + 5], imm32, k);
  }
  // In 64-bit code these sixteen bytes are REX prefixes, which decode_common strips before the
  // lookup.
  if (!is_64bit)
    for (int i = 0x40; i < 0x50; ++i) set(one[i], 0);  // inc, dec
  for (int i = 0x50; i < 0x58; ++i) set(one[i], stack_operand, mnemonic_kind::push);
  for (int i = 0x58; i < 0x60; ++i) set(one[i], stack_operand, mnemonic_kind::pop);
  // The same byte is arpl in 32-bit code, so there it is left to Zydis.
  if (is_64bit) set(one[0x63], modrm);                // movsxd
  set(one[0x68], imm32 | stack_operand, mnemonic_kind::push);
  set(one[0x69], modrm | imm32);
  set(one[0x6A], imm8 | stack_operand, mnemonic_kind::push);
  set(one[0x6B], modrm | imm8);
  for (int i = 0x70; i < 0x80; ++i)
    set(one[i], rel8 | no_rex, i == 0x77 ? mnemonic_kind::jnbe : i == 0x73 ? mnemonic_kind::jnb : mnemonic_kind::other);
  for (int op : {0x80, 0x81, 0x83}) {
    set(one[op], modrm | (op == 0x81 ? imm32 : imm8) | (op == 0x80 ? byte_operand : 0));
    one[op].by_reg = true;
    // The reg field picks the operation: 0 is add, 5 is sub, 7 is cmp.
    one[op].kind_of_reg[0] = mnemonic_kind::add;
    one[op].kind_of_reg[5] = mnemonic_kind::sub;
    one[op].kind_of_reg[7] = mnemonic_kind::cmp;
  }
  for (int i = 0x84; i < 0x8C; ++i)  // test, xchg, mov
    set(one[i], modrm | (i % 2 == 0 ? byte_operand : 0), i >= 0x88 ? mnemonic_kind::mov : mnemonic_kind::other);
  set(one[0x8D], modrm | memory_only, mnemonic_kind::lea);
  for (int i = 0x90; i < 0x9A; ++i) set(one[i], 0);  // nop, xchg, cwde, cdq
  set(one[0xA8], imm8);
  set(one[0xA9], imm32);
  for (int i = 0xB0; i < 0xB8; ++i) set(one[i], imm8 | byte_operand, mnemonic_kind::mov);
  for (int i = 0xB8; i < 0xC0; ++i) set(one[i], imm32, mnemonic_kind::mov);
  for (int op : {0xC0, 0xC1, 0xD0, 0xD1, 0xD2, 0xD3}) {
    set(one[op], modrm | (op < 0xD0 ? imm8 : 0) | (op % 2 == 0 ? byte_operand : 0));
    one[op].regs = 0xFF & ~(1 << 6);
  }
  set(one[0xC2], imm16 | no_rex, mnemonic_kind::ret);
  set(one[0xC3], no_rex, mnemonic_kind::ret);
  set(one[0xC6], modrm | imm8 | byte_operand, mnemonic_kind::mov);
  one[0xC6].regs = 1;
  set(one[0xC7], modrm | imm32, mnemonic_kind::mov);
  one[0xC7].regs = 1;
  set(one[0xC9], no_rex);
  set(one[0xCC], no_rex, mnemonic_kind::stop);
  set(one[0xE8], rel32 | no_rex, mnemonic_kind::call);
  set(one[0xE9], rel32 | no_rex, mnemonic_kind::jmp);
  set(one[0xEB], rel8 | no_rex, mnemonic_kind::jmp);
  set(one[0xF4], no_rex, mnemonic_kind::stop);
  for (int op : {0xF6, 0xF7}) {
    set(one[op], modrm | (op == 0xF6 ? byte_operand : 0));
    one[op].regs = 0xFF & ~(1 << 1);
    // Only reg 0 carries an immediate; not, neg, mul and div share the opcode without one, so it
    // cannot be a flag in bits.
    one[op].imm_by_reg = 1;  // test r/m, imm
  }
  set(one[0xFE], modrm | byte_operand);
  one[0xFE].regs = 0x03;
  set(one[0xFF], modrm);
  // Regs 3 and 5, the far call and far jump, are left out and go to Zydis.
  one[0xFF].regs = 0x01 | 0x02 | 0x04 | 0x10 | 0x40;  // inc, dec, call, jmp, push
  one[0xFF].by_reg = true;
  one[0xFF].kind_of_reg[2] = mnemonic_kind::call;
  one[0xFF].kind_of_reg[4] = mnemonic_kind::jmp;
  one[0xFF].kind_of_reg[6] = mnemonic_kind::push;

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


// Needs v to have nothing set above its low bits. For v = 0xFE and 8 bits, m is 0x80, v ^ m is
// 0x7E, and taking m away gives -2.
int64_t sign_extend(uint64_t v, unsigned bits) {
  const uint64_t m = uint64_t{1} << (bits - 1);
  return static_cast<int64_t>((v ^ m) - m);
}

uint64_t little(const uint8_t *p, unsigned n) {
  uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

}  // namespace

// Expects raw freshly default-initialised, since parts the instruction lacks are not written. In
// 64-bit code, 48 83 EC 28 sets rex_w, ModRM EC gives mod 3, reg 5 (sub) and rm 4, and the
// immediate is 0x28: length 4, operand width 64.
bool decode_common(const opcode_table &t, bool is_64bit, const uint8_t *b, size_t available, raw_fields &raw) {
  size_t p = 0;
  bool rex_w = false, rex = false;
  // Matched whole because F3 is a prefix, and prefixes other than REX have no entry in the tables.
  if (available >= 4 && b[0] == 0xF3 && b[1] == 0x0F && b[2] == 0x1E && (b[3] == 0xFA || b[3] == 0xFB)) {
    raw.length = 4;  // endbr64, endbr32: a function's first instruction under CET
    raw.opcode = b[3];
    raw.address_width = is_64bit ? 64 : 32;
    raw.operand_width = 32;
    return true;
  }
  // Only one REX is taken: a second would be looked up as an opcode, find no entry in the 64-bit
  // table and return false.
  if (is_64bit && available > 0 && (b[0] & 0xF0) == 0x40) {
    rex = true;
    rex_w = (b[0] & 8) != 0;
    raw.rex_r = (b[0] >> 2) & 1;
    raw.rex_x = (b[0] >> 1) & 1;
    raw.rex_b = b[0] & 1;
    p = 1;
  }
  if (p >= available) return false;
  const bool two_byte = b[p] == 0x0F;
  if (two_byte && ++p >= available) return false;
  const uint8_t opcode = b[p++];
  const form *f = two_byte ? &t.two[opcode] : &t.one[opcode];
  if (!(f->bits & taken) || (rex && (f->bits & no_rex))) return false;
  raw.kind = f->kind;
  raw.opcode = opcode;
  uint16_t bits = f->bits;
  if (bits & modrm) {
    if (p >= available) return false;
    const uint8_t m = b[p++];
    raw.has_modrm = true;
    raw.mod = m >> 6;
    raw.rm = m & 7;
    const uint8_t reg = (m >> 3) & 7;
    raw.reg = reg;
    if (!((f->regs >> reg) & 1) || (raw.mod == 3 && (bits & memory_only))) return false;
    if (f->by_reg) raw.kind = f->kind_of_reg[reg];
    // call, jmp and push through r/m take the stack's width.
    if (!two_byte && opcode == 0xFF && (reg == 2 || reg == 4 || reg == 6)) bits |= stack_operand;
    // Must come before the immediate is sized below: F6 with reg 0 gains 1 byte, F7 with reg 0
    // gains 4.
    if (f->imm_by_reg) bits = static_cast<uint16_t>(bits | (((f->imm_by_reg >> reg) & 1) ? (opcode == 0xF6 ? imm8 : imm32) : 0));
    // With a memory operand, rm 4 does not name a base register but says that a SIB byte follows.
    if (raw.mod != 3 && raw.rm == 4) {
      if (p >= available) return false;
      const uint8_t s = b[p++];
      raw.has_sib = true;
      raw.sib_scale = s >> 6;
      raw.sib_index = (s >> 3) & 7;
      raw.sib_base = s & 7;
    }
    unsigned disp = raw.mod == 1 ? 1 : raw.mod == 2 ? 4 : 0;
    // Under mod 0, rm 5 or SIB base 5 means a 32-bit displacement in place of the base register,
    // although mod alone says there is none.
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
  // The table entry says imm32, as it cannot know about REX.W; this is the one form with a full
  // 8-byte immediate.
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
  // The order matters: a byte operand stays 8 bits even with REX.W, and a stack operand is 64 bits
  // in 64-bit code without it.
  raw.operand_width = (bits & byte_operand) ? 8 : (bits & stack_operand) ? (is_64bit ? 64 : 32) : rex_w ? 64 : 32;
  // Register forms and the long nop (0F 1F) keep memory_width at -1; lea gets 0, as it only
  // computes an address.
  if (raw.has_modrm && raw.mod != 3) {
    if (!two_byte)
      raw.memory_width = opcode == 0x8D ? 0 : opcode == 0x63 ? 4 : static_cast<int8_t>(raw.operand_width / 8);
    else if (opcode == 0xB6 || opcode == 0xBE || (opcode >= 0x90 && opcode < 0xA0))
      raw.memory_width = 1;
    else if (opcode == 0xB7 || opcode == 0xBF)
      raw.memory_width = 2;
    else if (opcode != 0x1F)
      raw.memory_width = static_cast<int8_t>(raw.operand_width / 8);
  }
  return true;
}

const opcode_table &common_opcodes(bool is_64bit) {
  // Built on the first call; the language makes this initialisation safe across threads, and the
  // tables are const afterwards.
  static const opcode_table t64 = make_table(true), t32 = make_table(false);
  return is_64bit ? t64 : t32;
}

}  // namespace tessarin::analysis
