// String items at the targets of data references.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "analysis/address_map.h"
#include "analysis/pointer_slots.h"

namespace tessarin::analysis {

struct string_item {
  uint32_t ea;
  uint32_t size;  // the terminator included
  bool utf16 = false;
};

struct string_rules {
  bool utf16 = true;  // look for UTF-16LE text where no 8-bit string starts
  address_bias bias;  // for reading the words of a run as addresses
  uint8_t pointer_size = 4;
  // Sorted, disjoint [start, end) host addresses of tables no text starts in.
  std::vector<std::pair<uint32_t, uint32_t>> address_tables;
  // The words the binary's relocations mark as addresses: when it carries
  // such tables, those words are addresses and no others are.
  const host_pointer_slots *pointers = nullptr;
  // Failing them, a word is an address only when it points at one of these
  // sorted host addresses: the starts of functions and of referenced data.
  std::span<const uint32_t> known_starts;
};

// targets: sorted, unique host addresses. A target starting a zero-terminated
// run of at least 4 bytes of printable ASCII (tab, newline, carriage return
// allowed) or well-formed UTF-8 in a non-executable range becomes a string;
// failing that, at an even address, one of at least 4 printable UTF-16LE code
// units ended by a zero one. A run of which at least half the aligned
// pointer-sized words are addresses (as rules.pointers or rules.known_starts
// say) is a table, not text, and so is anything in rules.address_tables. A target inside a string found
// before becomes the shared tail of it. The result is sorted by address.
// utf16_only: sorted targets (among targets) that may start only a UTF-16
// string, or be the tail of one.
std::vector<string_item> find_strings(const address_map &map, const std::vector<uint32_t> &targets,
                                      const string_rules &rules = {},
                                      const std::vector<uint32_t> &utf16_only = {});

}  // namespace tessarin::analysis
