#include "batch/write_behind.h"

#include <chrono>

namespace tessarin::batch {

write_behind::write_behind(corpus::writer &out)
    : out_(out),
      queue_(max_waiting, {nullptr, [this](job &j) { write(j); }, [this] { commit(); }, [this] { commit(); },
                           std::chrono::seconds(1)}) {}

void write_behind::write(job &j) {
  const uint64_t commits = out_.commits();
  if (j.row) out_.add_binary(*j.row, j.paths);
  else if (j.sha256.empty()) out_.add_unreadable(j.paths[0], j.reason);
  else out_.add_path(j.sha256, j.paths[0]);
  ++done_;
  // A commit within the write takes in everything up to it.
  if (out_.commits() != commits) committed_through_.store(done_);
}

void write_behind::commit() {
  out_.commit();
  committed_through_.store(done_);
}

}  // namespace tessarin::batch
