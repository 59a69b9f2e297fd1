// The one pass from decoded operands to data references.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "analysis/address_map.h"
#include "analysis/decoder.h"
#include "analysis/pointer_slots.h"

namespace tessarin::analysis {

// Whose calling convention passes a string as an address and a length.
enum class literal_convention : uint8_t { none, go, c };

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
  // Further GOTs (own addresses, sorted), each as good as `got` where code
  // sets a register to it: a static library's members each have their own.
  const std::vector<uint64_t> *more_gots = nullptr;
  uint8_t pointer_size = 4;
  // (slot, what it holds once loaded) of the GOT's slots, host addresses,
  // by slot: code that loads one goes on to use what it holds; may be null.
  const std::vector<std::pair<uint32_t, uint32_t>> *got_values = nullptr;
  // How a literal's length goes beside its address (Go, Rust): the
  // immediate moved into the argument register after the one that takes
  // the address, or into the stack slot just after.
  literal_convention literals = literal_convention::none;
  // The words the binary's relocations mark as addresses; null: none read.
  const host_pointer_slots *pointers = nullptr;
  // 32-bit ARM: where the code is Thumb; null: all of it is the machine's own.
  const code_modes *modes = nullptr;
};

// What the GOT slot at host holds once loaded, when a pointer-wide read
// there loads it.
inline bool got_slot_value(const reference_rules &rules, const operand_ref &ref, uint64_t host, uint64_t &value) {
  if (!rules.got_values || ref.width != rules.pointer_size || ref.number || ref.indirect_target) return false;
  const auto &v = *rules.got_values;
  const auto it = std::lower_bound(v.begin(), v.end(), std::make_pair(static_cast<uint32_t>(host), uint32_t{0}));
  if (it == v.end() || it->first != host) return false;
  value = it->second;
  return true;
}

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

// What a reference's target may start. What an indirect call or jump goes
// through holds addresses, floating-point code reads numbers, and a value
// read narrower than a pointer is a
// number, but for a 16-bit read: a wide string is copied or compared a code
// unit at a time.
enum class string_start : uint8_t { any, utf16_only, none };
inline string_start may_start_string(const reference_rules &rules, const operand_ref &ref) {
  if (ref.indirect_target || ref.number) return string_start::none;
  if (ref.width == 0 || ref.width >= rules.pointer_size) return string_start::any;
  return ref.width == 2 ? string_start::utf16_only : string_start::none;
}

}  // namespace tessarin::analysis
