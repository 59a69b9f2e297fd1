// The corpus's writes, on a thread of their own: a large binary's rows keep
// the writer busy long enough for the workers to sit idle, waiting for their
// next file, if the batch's loop wrote them itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/background_queue.h"
#include "corpus/corpus.h"

namespace tessarin::batch {

class write_behind {
 public:
  explicit write_behind(corpus::writer &out);
  ~write_behind() = default;
  write_behind(const write_behind &) = delete;
  write_behind &operator=(const write_behind &) = delete;

  // Each write is numbered from 1, in order.
  uint64_t add_binary(corpus::binary_row row, std::vector<std::string> paths) {
    size_t weight = row.functions.size() + 1;
    return push({std::move(row), {}, std::move(paths), {}}, weight);
  }
  uint64_t add_path(std::string sha256, std::string path) {
    return push({std::nullopt, std::move(sha256), {std::move(path)}, {}}, 1);
  }
  uint64_t add_unreadable(std::string path, std::string reason) {
    return push({std::nullopt, {}, {std::move(path)}, std::move(reason)}, 1);
  }
  // Every write up to this number is committed to the corpus.
  uint64_t committed_through() const { return committed_through_.load(); }

  // Holds the writer's threads between two writes: a process forked
  // meanwhile finds no lock of SQLite's or the allocator's taken by them.
  std::pair<std::unique_lock<std::mutex>, std::vector<std::unique_lock<std::mutex>>> pause() {
    std::unique_lock writing = queue_.pause();
    return {std::move(writing), out_.pause()};
  }

  // Every write done; the writer's error, if it had one.
  void finish() { queue_.finish(); }

 private:
  struct job {
    std::optional<corpus::binary_row> row;  // or a path of a known binary, or an unreadable file
    std::string sha256;                     // empty: the path is unreadable
    std::vector<std::string> paths;
    std::string reason;  // unreadable
  };
  // Rows waiting, in functions, before the batch waits for the writer.
  static constexpr size_t max_waiting = size_t{1} << 21;

  uint64_t push(job j, size_t weight) {
    // The error is the batch's end; finish() reports it.
    if (!queue_.push(std::move(j), weight)) {
      finish();
      return 0;
    }
    return ++pushed_;
  }
  void write(job &j);
  // Rows left uncommitted while the workers take long to send more:
  // another batch into the corpus waits for them.
  void commit();

  corpus::writer &out_;
  uint64_t pushed_ = 0, done_ = 0;  // writes numbered, writes made
  std::atomic<uint64_t> committed_through_{0};
  background_queue<job> queue_;  // last: its thread ends before the rest goes
};

}  // namespace tessarin::batch
