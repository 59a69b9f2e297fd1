// The raw fields of an x86 instruction, as the analysis reads them, and the
// table that reads them for the common plain opcodes without Zydis (which
// takes everything the table does not).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessarin::analysis {

// What the analysis reads of an instruction, whoever decoded it.
enum class mnemonic_kind : uint8_t {
  other, call, jmp, cmp, jnbe, jnb, lea, ret, stop, push, pop, sub, mov, add
};

struct raw_immediate {
  uint8_t size = 0;  // bits; 0: none
  bool relative = false;
  uint64_t value = 0;  // sign-extended where the operand is signed
};

struct raw_fields {
  uint8_t length = 0;
  mnemonic_kind kind = mnemonic_kind::other;
  uint8_t opcode = 0;  // the last opcode byte
  uint8_t operand_width = 0, address_width = 0;
  bool has_modrm = false, has_sib = false;
  uint8_t mod = 0, reg = 0, rm = 0, sib_scale = 0, sib_index = 0, sib_base = 0;
  uint8_t rex_r = 0, rex_x = 0, rex_b = 0;
  uint8_t disp_size = 0;
  int64_t disp = 0;
  raw_immediate imm[2];
  bool reads_number = false;  // x87 or scalar SSE: none of the table's
  // Bytes the memory operand reads or writes, when the table knows them
  // (0: only an address computed); -1: Zydis's full decode says.
  int8_t memory_width = -1;
};

struct opcode_table;
const opcode_table &common_opcodes(bool is_64bit);

// False when the table does not take the bytes: Zydis decides.
bool decode_common(const opcode_table &t, bool is_64bit, const uint8_t *b, size_t available, raw_fields &raw);

}  // namespace tessarin::analysis
