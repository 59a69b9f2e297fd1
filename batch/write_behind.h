// The corpus's writes, on a thread of their own: a large binary's rows keep
// the writer busy long enough for the workers to sit idle, waiting for their
// next file, if the batch's loop wrote them itself.
#pragma once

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

  void add_binary(corpus::binary_row row, std::vector<std::string> paths) {
    size_t weight = row.functions.size() + 1;
    push({std::move(row), {}, std::move(paths)}, weight);
  }
  void add_path(std::string sha256, std::string path) { push({std::nullopt, std::move(sha256), {std::move(path)}}, 1); }

  // Holds the writer's threads between two writes: a process forked
  // meanwhile finds no lock of SQLite's or the allocator's taken by them.
  std::pair<std::unique_lock<std::mutex>, std::unique_lock<std::mutex>> pause() {
    std::unique_lock writing = queue_.pause();
    return {std::move(writing), out_.pause()};
  }

  // Every write done; the writer's error, if it had one.
  void finish() { queue_.finish(); }

 private:
  struct job {
    std::optional<corpus::binary_row> row;  // or a path of a known binary
    std::string sha256;
    std::vector<std::string> paths;
  };
  // Rows waiting, in functions, before the batch waits for the writer.
  static constexpr size_t max_waiting = size_t{1} << 21;

  void push(job j, size_t weight) {
    // The error is the batch's end; finish() reports it.
    if (!queue_.push(std::move(j), weight)) finish();
  }

  corpus::writer &out_;
  background_queue<job> queue_;  // last: its thread ends before the rest goes
};

}  // namespace tessarin::batch
