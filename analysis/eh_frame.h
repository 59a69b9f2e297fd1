// Function starts and sizes from the FDEs of an .eh_frame: ELF files carry
// one, and so do the PE files mingw links.
#pragma once

#include <cstdint>
#include <vector>

#include "analysis/image.h"
#include "common/bytes.h"

namespace tessarin::analysis {

// frame: the section's bytes; frame_address: where it is mapped (pc-relative
// pointers count from there). An FDE cut short or in an encoding not
// followed is passed over; a zero length (the end of one object's entries)
// is stepped over; the walk stops at the first entry that does not parse.
void read_eh_frame(byte_view frame, uint64_t frame_address, bool is_64bit, std::vector<function_seed> &seeds);

}  // namespace tessarin::analysis
