// The corpus's writes, on a thread of their own: a large binary's rows keep
// the writer busy long enough for the workers to sit idle, waiting for their
// next file, if the batch's loop wrote them itself.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corpus/corpus.h"

namespace tessarin::batch {

class write_behind {
 public:
  // Returns once the thread is past its start-up, whose allocations a fork
  // must not interrupt either.
  explicit write_behind(corpus::writer &out);
  ~write_behind();
  write_behind(const write_behind &) = delete;
  write_behind &operator=(const write_behind &) = delete;

  void add_binary(corpus::binary_row row, std::vector<std::string> paths) {
    size_t weight = row.functions.size() + 1;
    push({std::move(row), {}, std::move(paths), {}}, weight);
  }
  void add_path(std::string sha256, std::string path) { push({std::nullopt, std::move(sha256), {std::move(path)}, {}}, 1); }
  void add_unreadable(std::string path, std::string reason) {
    push({std::nullopt, {}, {std::move(path)}, std::move(reason)}, 1);
  }

  // Holds the writer's threads between two writes: a process forked
  // meanwhile finds no lock of SQLite's or the allocator's taken by them.
  std::pair<std::unique_lock<std::mutex>, std::unique_lock<std::mutex>> pause() {
    std::unique_lock writing(writing_);
    return {std::move(writing), out_.pause()};
  }

  // Every write done; the writer's error, if it had one.
  void finish();

 private:
  struct job {
    std::optional<corpus::binary_row> row;  // or a path of a known binary, or an unreadable file
    std::string sha256;                     // empty: the path is unreadable
    std::vector<std::string> paths;
    std::string reason;  // unreadable
  };
  // Rows waiting, in functions, before the batch waits for the writer.
  static constexpr size_t max_waiting = size_t{1} << 21;

  void push(job j, size_t weight);
  void loop();

  corpus::writer &out_;
  std::mutex mutex_, writing_;
  std::condition_variable more_, room_;
  std::deque<std::pair<job, size_t>> queue_;
  size_t waiting_ = 0;
  bool started_ = false, stopping_ = false, failed_ = false;
  std::exception_ptr error_;
  std::thread thread_;  // last: it starts with everything above in place
};

}  // namespace tessarin::batch
