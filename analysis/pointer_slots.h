// The words a binary itself marks as holding addresses: the slots its
// relocations patch when it is loaded elsewhere (ELF relative and absolute
// dynamic relocations, PE base relocations). A table of such words is a table
// of pointers, whatever its bytes read like; a word of one that points into
// code is how data reaches a function (vtables, callback tables, the
// runtime's constructor lists).
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "analysis/address_map.h"
#include "common/bytes.h"

namespace tessarin::analysis {

struct pointer_slot {
  uint64_t at = 0;      // own address of the word
  uint64_t target = 0;  // own address it holds once loaded at the preferred base; 0: not known (an import)
  bool operator<(const pointer_slot &o) const { return at < o.at; }
};

struct pointer_slots {
  // The binary can be loaded anywhere and carries the tables that say how:
  // a word not among the slots holds no address of its own image. (A
  // program linked at a fixed address has relocations only for imports.)
  bool known = false;
  std::vector<pointer_slot> slots;  // sorted by at, one per word once finish() ran
  void finish();
};

// The word of `width` bytes at an own address as the file holds it, when it does.
using word_reader = std::function<std::optional<uint64_t>(uint64_t own, unsigned width)>;

// A PE base relocation directory: its HIGHLOW and DIR64 entries.
void read_pe_base_relocations(byte_view directory, uint64_t image_base, const word_reader &word, pointer_slots &out);

// The slots in host addresses, for the passes that ask of a host word.
struct host_pointer_slots {
  bool known = false;
  std::vector<uint32_t> at;      // sorted, unique
  std::vector<uint32_t> target;  // beside at; no_target when it holds no host address
  static constexpr uint32_t no_target = UINT32_MAX;

  bool marked(uint64_t host) const { return std::binary_search(at.begin(), at.end(), host); }
  // The first slot at or after host.
  size_t lower_bound(uint64_t host) const {
    return static_cast<size_t>(std::lower_bound(at.begin(), at.end(), host) - at.begin());
  }
};
host_pointer_slots to_host(const pointer_slots &own, const address_bias &bias);

}  // namespace tessarin::analysis
