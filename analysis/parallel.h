// The decoding passes on every core: functions split into contiguous runs of
// about equal size, each run decoded by whichever worker is free, progress
// reported from the calling thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "analysis/analyze.h"
#include "analysis/code.h"

namespace tessarin::analysis {

// Runs work(thread_index) on n threads, reporting progress from this one.
void run_parallel(unsigned n, const std::function<void(unsigned)> &work, const progress_fn &progress,
                  const std::atomic<uint64_t> &done, uint64_t total);

// Threads kept for the passes of one analysis: a pass wakes them instead of
// starting its own, which on a loaded machine wait for a core each time,
// and a binary goes through a hundred passes and more.
class thread_pool {
 public:
  thread_pool() = default;
  ~thread_pool();
  thread_pool(const thread_pool &) = delete;
  thread_pool &operator=(const thread_pool &) = delete;

  // run_parallel's contract, on threads started the first time they are
  // needed; the first failure of a slot is rethrown once all have ended.
  void run(unsigned n, const std::function<void(unsigned)> &work, const progress_fn &progress,
           const std::atomic<uint64_t> &done, uint64_t total);

 private:
  void serve();
  void take_slots(std::unique_lock<std::mutex> &lock);

  std::mutex mutex_;
  std::condition_variable start_, finished_;
  const std::function<void(unsigned)> *work_ = nullptr;
  unsigned wanted_ = 0, taken_ = 0, ended_ = 0;
  bool stopping_ = false;
  std::exception_ptr failure_;
  std::vector<std::thread> threads_;
};

// A run of functions: indexes [first, second) into the list a pass was given.
using chunk = std::pair<size_t, size_t>;

class code_pass {
 public:
  // total: the bytes every pass together will report done.
  // flow may grow between passes, never during one.
  code_pass(const reference_rules &rules, const flow_facts &flow, arch machine, unsigned threads,
            const progress_fn &progress, uint64_t total)
      : rules_(rules), flow_(flow), machine_(machine), threads_(threads), progress_(progress), total_(total) {}

  // Contiguous runs of roughly equal size over plans[which[...]], so that
  // threads share the work and the results come back in address order.
  std::vector<chunk> chunks(const std::vector<function_plan> &plans, const std::vector<size_t> &which) const;
  // Contiguous runs over [0, count) of about equal cost(i) each, as many
  // as chunks() makes, none below least unless all of them together are.
  template <typename Cost>
  std::vector<chunk> split(size_t count, Cost &&cost, uint64_t least) const {
    uint64_t total = 0;
    for (size_t i = 0; i < count; ++i) total += cost(i);
    const uint64_t target = std::max<uint64_t>(total / (uint64_t{threads_} * 16 + 1), least);
    std::vector<chunk> out;
    size_t begin = 0;
    uint64_t acc = 0;
    for (size_t i = 0; i < count; ++i) {
      acc += cost(i);
      if (acc >= target || i + 1 == count) {
        out.emplace_back(begin, i + 1);
        begin = i + 1;
        acc = 0;
      }
    }
    return out;
  }

  // per_chunk(index, walker) for every chunk, each thread with a walker of its own.
  void for_chunks(const std::vector<chunk> &cs, const std::function<void(size_t, code_walker &)> &per_chunk);

  void add_done(uint64_t bytes) { done_.fetch_add(bytes, std::memory_order_relaxed); }
  // Progress never goes back, so a pass may only move it forward.
  void at_least_done(uint64_t bytes) { done_.store(std::max<uint64_t>(done_.load(), bytes)); }
  void finished() const {
    if (progress_) progress_(total_, total_);
  }

 private:
  const reference_rules &rules_;
  const flow_facts &flow_;
  arch machine_;
  unsigned threads_;
  const progress_fn &progress_;
  std::atomic<uint64_t> done_{0};
  uint64_t total_;
  thread_pool pool_;
};

}  // namespace tessarin::analysis
