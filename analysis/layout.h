// Where a binary's sections land in the host's 32-bit address space: which
// sections are kept, how much of their zero fill is mapped, and the bias that
// brings an image above 4 GiB down.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "analysis/address_map.h"
#include "analysis/image.h"
#include "model/database.h"

namespace tessarin::analysis {

struct image_layout {
  std::vector<segment> segments;  // by address
  std::vector<uint64_t> stored;   // per segment: how many of its bytes come from the file
  uint64_t bias = 0;              // the binary's address minus the host's
};

// With a lender (what keeps file's bytes alive), a kept section wholly in the
// file refers to them; one of zero fill alone refers to pages of zeros that
// are never written; without a lender, or with some zero fill, its bytes are
// copied.
// Throws bad_file_error when nothing can be mapped or the image cannot fit.
image_layout lay_out(byte_view file, std::vector<image_section> &sections, uint64_t preferred_bias,
                     const std::shared_ptr<const void> &lender);

// The segments as the decoder looks them up; valid while layout lives.
address_map map_of(const image_layout &layout);

}  // namespace tessarin::analysis
