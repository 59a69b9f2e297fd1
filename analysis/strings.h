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
  uint32_t size;  // the terminator included, when it has one
  bool utf16 = false;
  bool utf32 = false;
};

struct string_rules {
  bool wide = true;  // look for UTF-16LE and UTF-32LE text where no 8-bit string starts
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
  // (target, length) sorted by target: literals the binary gives the length
  // of (Go, Rust), which hold no terminator.
  std::vector<std::pair<uint32_t, uint32_t>> lengths;
};

// The {pointer, length} pairs a Go or Rust binary's data holds (string
// headers, &str), in host addresses: where each is, and the text it names.
struct literal_pair {
  uint32_t at, text, length;
};
// Those whose pointer is into data and whose bytes are text, by `at`. The
// pointer is what the relocation of its word gives, where the binary marks
// its pointers (a position-independent one holds zero there until loaded).
std::vector<literal_pair> data_literal_pairs(const address_map &map, const address_bias &bias, uint8_t pointer_size,
                                             const host_pointer_slots *pointers);
// (text, length) of those, sorted by text, one length each (the longest).
std::vector<std::pair<uint32_t, uint32_t>> data_literals(const std::vector<literal_pair> &pairs);

// targets: sorted, unique host addresses. A target starting a zero-terminated
// run of at least 4 bytes of printable ASCII (tab, newline, carriage return
// allowed) or well-formed UTF-8 in a non-executable range becomes a string;
// failing that, at an even address, one of at least 4 printable UTF-16LE code
// units ended by a zero one; failing that, at a 4-byte aligned one, the same
// in UTF-32LE. A target of a known length is a string of exactly that length
// when all of it is text, and an 8-bit run stops before the next such
// target. A run of which at least half the aligned pointer-sized words are
// addresses (as rules.pointers or rules.known_starts say) is a table, not
// text, and so is anything in rules.address_tables; a table of digits
// ("0123456789ABCDEF") ends where its sequence does. A target inside a
// string found before becomes the shared tail of it. The result is sorted by
// address.
// utf16_only: sorted targets (among targets) that may start only a UTF-16
// string, or be the tail of one.
std::vector<string_item> find_strings(const address_map &map, const std::vector<uint32_t> &targets,
                                      const string_rules &rules = {},
                                      const std::vector<uint32_t> &utf16_only = {});

}  // namespace tessarin::analysis
