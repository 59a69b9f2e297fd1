// Runs a batch: the binaries in worker processes that take one after
// another, each binary under a memory and a time limit, its rows committed
// to the corpus as it finishes. A worker that crashes, runs out of memory or
// overruns costs that binary only: it is recorded as refused, a fresh worker
// takes its place, and the batch goes on. Batches into one corpus at once
// each claim a binary before they analyse it, so they share the work.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "batch/walk.h"
#include "corpus/corpus.h"

namespace tessarin::batch {

struct batch_options {
  unsigned jobs = 0;  // workers at a time; 0: one per core
  std::chrono::seconds file_timeout{60};
  uint64_t max_memory_mb = 8192;  // a worker's address space; 0: no limit
  // Every file the corpus holds as refused is analysed again; without it,
  // only those whose worker was killed from outside, once.
  bool retry_refused = false;
};

// Whether a refusal is the kind a batch tries once more: its worker killed
// by a signal the batch did not send (the kernel's OOM killer, an
// operator), not refused by the analysis nor stopped at the batch's limits,
// and not already tried twice.
bool worth_retrying(const std::string &reason);

// Runs in the worker, once per binary: its row, or nullopt with one line in
// reason. May crash or hang: the batch copes.
using analyse_fn = std::function<std::optional<corpus::binary_row>(const candidate &file, std::string &reason)>;

enum class outcome { analysed, refused, known, unreadable };

struct file_result {
  const candidate *file = nullptr;
  outcome kind = outcome::analysed;
  std::string sha256;  // empty only when unreadable
  std::string reason;  // refused, unreadable
  bool again = false;  // known: as another file of this batch, not from the corpus before it
  size_t functions = 0, comments = 0;
  uint64_t ms = 0;
};

class batch_observer {
 public:
  virtual ~batch_observer() = default;
  virtual void begin(size_t files, uint64_t bytes) = 0;
  virtual void file_done(const file_result &result) = 0;
  virtual void end() = 0;
};

struct batch_summary {
  // known: in the corpus before; again: the content of another file of this batch.
  uint64_t analysed = 0, known = 0, again = 0, refused = 0, unreadable = 0;
  std::chrono::milliseconds elapsed{0};
};

// nullopt, with error set to one line, when the batch cannot go on: the
// corpus cannot be read or written, no worker can be started.
std::optional<batch_summary> run_batch(const std::vector<candidate> &files, corpus::writer &out,
                                       const batch_options &options, const analyse_fn &analyse,
                                       batch_observer &observer, std::string &error);

}  // namespace tessarin::batch
