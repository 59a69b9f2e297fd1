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
};

// The host address an operand refers to, if it refers into the mapped image:
// any memory operand with an absolute or RIP-relative address, an immediate
// only when it points into a non-executable section.
inline bool resolve_reference(const reference_rules &rules, const operand_ref &ref, uint64_t &target) {
  uint64_t host = 0;
  if (ref.kind == operand_ref_kind::relative_memory) {
    host = ref.value;
  } else {
    if (ref.kind == operand_ref_kind::immediate && !rules.immediates_are_addresses) return false;
    if (!rules.bias.to_host(ref.value, host)) return false;
  }
  const mapped_range *r = rules.map->find(host);
  if (!r) return false;
  if (ref.kind == operand_ref_kind::immediate && r->executable) return false;
  target = host;
  return true;
}

}  // namespace tessarin::analysis
