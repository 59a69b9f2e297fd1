// A relocatable ELF file (an object file, a kernel module) linked in place as
// the analysis needs it: its relocations applied at the addresses the reader
// gave its sections, calls to undefined symbols sent to named import stubs.
#pragma once

#include <cstdint>
#include <vector>

#include "analysis/image.h"
#include "common/bytes.h"

namespace tessarin::analysis {

// section_base holds, for each section index, the address the reader laid
// the section out at, or 0 when it is not mapped; free_address is the first
// address after them all. Fills out.linked_bytes, adds the import stubs'
// and GOT's sections and seeds, and the module's .modinfo as properties.
// Throws bad_file_error on a relocation outside its section or naming no
// symbol of its table.
void link_relocatable(byte_view file, uint64_t section_count, const std::vector<uint64_t> &section_base,
                      uint64_t free_address, image &out);

}  // namespace tessarin::analysis
