#include "batch/write_behind.h"

#include <chrono>
#include <string>

#include "common/error.h"

namespace tessarin::batch {

write_behind::write_behind(corpus::writer &out)
    : out_(out),
      queue_(max_waiting, {nullptr, [this](job &j) { write(j); }, [this] { commit(); }, [this] { commit(); },
                           std::chrono::seconds(1)}) {}

// The queue carries a failure to the batch's thread as an exception.
void write_behind::write(job &j) {
  const uint64_t commits = out_.commits();
  std::string error;
  const bool written = j.row                ? out_.add_binary(*j.row, j.paths, error)
                       : j.sha256.empty()   ? out_.add_unreadable(j.paths[0], j.reason, error)
                                            : out_.add_path(j.sha256, j.paths[0], error).has_value();
  if (!written) throw bad_file_error(error);
  ++done_;
  // A commit within the write takes in everything up to it.
  if (out_.commits() != commits) committed_through_.store(done_);
}

void write_behind::commit() {
  if (std::string error; !out_.commit(error)) throw bad_file_error(error);
  committed_through_.store(done_);
}

}  // namespace tessarin::batch
