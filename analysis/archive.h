// A static library's members, for a caller that takes each as a binary of
// its own (a batch keys them by their content).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/bytes.h"

namespace tessarin::analysis {

struct archive_member {
  std::string name;  // as the archive names it, long names resolved
  uint64_t offset = 0, size = 0;  // its bytes within the archive
};

// The members of a System V, GNU or BSD archive that the analysis reads as
// a binary (ELF, PE or COFF), in the archive's order; the archive's own
// tables and other members (an import library's stubs, text) are left out.
// Empty for a file that is not such an archive (a thin one included);
// throws bad_file_error where its headers run past the file or are damaged.
std::vector<archive_member> archive_members(byte_view file);

}  // namespace tessarin::analysis
