// The functions a Go binary's function table (.gopclntab) lists: every
// start, its size and its name. The layouts of Go 1.2, 1.16, 1.18 and 1.20.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "analysis/image.h"
#include "common/bytes.h"

namespace tessarin::analysis {

// table: from the table's first byte to the end of the section holding it.
// text: where the code starts, for a table whose own text base is left to
// the loader (zero in the file). Throws bad_file_error with one line when
// the table does not fit its section.
void read_go_table(byte_view table, uint64_t text, bool is_64bit, std::vector<function_seed> &seeds);

// The offset in data of the first bytes that read as a whole Go function
// table, for a binary that names no section for it.
std::optional<uint64_t> find_go_table(byte_view data, uint64_t text, bool is_64bit);

}  // namespace tessarin::analysis
