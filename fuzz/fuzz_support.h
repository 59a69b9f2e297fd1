// What the harnesses share: a private scratch directory for inputs that only
// a path can reach, and a kernel walk over a loaded database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "model/database.h"

namespace tessarin::fuzz {

// Writes the input to the one scratch file of this process, made under
// $TMPDIR (else /tmp) on first use and removed at exit, so parallel workers
// never share a file. Aborts when it cannot: a harness that reads nothing
// would pass every input.
std::string write_input(const uint8_t *data, size_t size);

// Opens db in the kernel and asks the host operations the plug-in asks, at
// the database's own addresses and at addresses taken from the input.
void probe_kernel(database &db, const uint8_t *data, size_t size);

}  // namespace tessarin::fuzz
