// Addresses and values as the host shows them: 0x, then hexadecimal digits.
#pragma once

#include <cstdint>
#include <string>

namespace tessarin {

enum class hex_case { upper, lower };

// Upper case is every text the program writes (messages, listings,
// exports); lower case is for what must match another tool's spelling.
std::string hex(uint64_t v, hex_case c = hex_case::upper);

// The name the analysis makes up for a function that has none: "sub_" and
// its address in upper-case hexadecimal digits.
std::string placeholder_name(uint64_t address);

}  // namespace tessarin
