// The worker side of a batch: a child process that takes file after file
// from the batch over one socket and answers with each file's digest and row.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <vector>

#include "batch/runner.h"

namespace tessarin::batch {

// A worker lives for many files: forking one per file costs the batch more
// than a small file's analysis. Per file, the batch sends 'F' and the file's
// index; the worker answers 'H' and the SHA-256 in hex, or 'E' and why it
// cannot be read; after the batch's answer ('A' analyse, 'S' skip), 'R' and
// the row or 'E' and why it was refused. 'E' and 'R' carry a length of 8
// bytes (little-endian) before their text.
constexpr size_t hash_message = 1 + 64;
constexpr size_t framed_header = 1 + 8;
// A worker that sends more than this is not a worker.
constexpr size_t max_message = size_t{1} << 30;

// Serves requests on fd until the batch closes it; never returns.
[[noreturn]] void worker_main(int fd, pid_t parent, const std::vector<candidate> &files,
                              const batch_options &options, const analyse_fn &analyse);

}  // namespace tessarin::batch
