// The marks a packed file shows: what it was packed with, or that what is
// on disk is an unpacking stub rather than the program. One line each for
// the reader; the analysis goes on over what is there.
#pragma once

#include "common/bytes.h"

namespace tessarin::analysis {

inline constexpr const char *upx_note = "packed with UPX: `upx -d` restores the program";
inline constexpr const char *written_entry_note =
    "the entry point lies in a section that is written and executed: probably packed, the code analysed "
    "unpacks the program";
inline constexpr const char *loader_imports_note =
    "the import table holds only a loader's functions (LoadLibrary, GetProcAddress): probably packed, the "
    "program finds its imports itself";

// UPX's "UPX!" mark among the headers it writes (the first 4 KiB), or in
// its trailer (the last 64 bytes).
bool has_upx_mark(byte_view file);

}  // namespace tessarin::analysis
