// The one pass from decoded operands to data references.
#pragma once

#include "analysis/address_map.h"
#include "analysis/decoder.h"

namespace tessarin::analysis {

struct reference_rules {
  const address_map *map;
  address_bias bias;
  // False for position-independent ELF, whose immediates are never addresses.
  bool immediates_are_addresses;
  // 32-bit code at a fixed address: a register plus a displacement that is
  // an address in data refers to it.
  bool based_addresses = false;
  // 32-bit position-independent code: a register set to the GOT's address
  // plus a displacement refers to GOT + displacement.
  bool got_relative = false;
  uint64_t got = 0;  // the binary's own address of the GOT (.got.plt); 0: not known
  uint8_t pointer_size = 4;
};

// The host address an operand refers to, if it refers into the mapped image:
// any memory operand with an absolute or RIP-relative address, an immediate
// only when it points into a non-executable section, a based operand whose
// displacement is an address in data or whose base holds the GOT (got_base:
// the registers that do, got_value: the GOT's own address).
inline bool resolve_reference(const reference_rules &rules, const operand_ref &ref, uint64_t &target,
                              uint16_t got_base = 0, uint64_t got_value = 0) {
  uint64_t host = 0;
  bool data_only = ref.kind == operand_ref_kind::immediate;
  if (ref.kind == operand_ref_kind::relative_memory) {
    host = ref.value;
  } else if (ref.kind == operand_ref_kind::based_memory) {
    if (ref.base < 16 && (got_base >> ref.base & 1)) {
      if (!rules.bias.to_host((got_value + ref.value) & 0xFFFFFFFFull, host)) return false;
    } else {
      if (!rules.based_addresses || !rules.bias.to_host(ref.value, host)) return false;
      data_only = true;
    }
  } else {
    if (ref.kind == operand_ref_kind::immediate && !rules.immediates_are_addresses) return false;
    if (!rules.bias.to_host(ref.value, host)) return false;
  }
  const mapped_range *r = rules.map->find(host);
  if (!r) return false;
  if (data_only && r->executable) return false;
  target = host;
  return true;
}

// Whether a reference's target may start a string: a value read narrower
// than a pointer is a number, and what an indirect call or jump goes through
// holds addresses.
inline bool may_be_string(const reference_rules &rules, const operand_ref &ref) {
  return !ref.indirect_target && (ref.width == 0 || ref.width >= rules.pointer_size);
}

}  // namespace tessarin::analysis
