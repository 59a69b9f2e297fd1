// String items at the targets of data references.
#pragma once

#include <cstdint>
#include <vector>

#include "analysis/address_map.h"

namespace tessarin::analysis {

struct string_item {
  uint32_t ea;
  uint32_t size;  // the terminator included
};

// targets: sorted, unique host addresses. A target starting a zero-terminated
// run of at least 4 printable bytes (tab, newline, carriage return allowed)
// in a non-executable range becomes a string; a target inside a string found
// before becomes the shared tail of it. The result is sorted by address.
std::vector<string_item> find_strings(const address_map &map, const std::vector<uint32_t> &targets);

}  // namespace tessarin::analysis
