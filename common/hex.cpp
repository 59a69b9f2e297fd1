/*
 * Formats numbers as 0x-prefixed hexadecimal; placeholder names drop that prefix, so 0x401000
 * gives sub_401000.
 */
#include "common/hex.h"

#include <cstdio>

namespace tessarin {

std::string hex(uint64_t v, hex_case c) {
  char buf[24];
  std::snprintf(buf, sizeof buf, c == hex_case::upper ? "0x%llX" : "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string placeholder_name(uint64_t address) { return "sub_" + hex(address).substr(2); }

}  // namespace tessarin
