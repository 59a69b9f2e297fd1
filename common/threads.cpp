/*
 * Runs work on helper threads and falls back to the calling thread where none starts.
 * start_thread() turns a failed start into a thread that is not joinable, and run_on_threads() and
 * background_task test joinable() to decide whether to run the work themselves. for_each_job()
 * builds on run_on_threads(), its slots drawing indices from a shared counter. Exceptions are
 * caught on the thread that threw and handed to the caller after the joins.
 */
#include "common/threads.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace tessarin {
namespace {

std::mutex starter_lock;
thread_starter &current_starter() {
  static thread_starter starter;
  return starter;
}

// The first failure of several threads, and a flag the others may watch.
class first_failure {
 public:
  template <typename Work>
  void guard(Work &&work) {
    try {
      work();
    } catch (...) {
      std::lock_guard<std::mutex> hold(lock_);
      // Later failures are dropped. rethrow() reads the pointer without the lock, which holds
      // because it is called after the helpers are joined.
      if (!failure_) failure_ = std::current_exception();
      failed_.store(true, std::memory_order_relaxed);
    }
  }
  bool failed() const { return failed_.load(std::memory_order_relaxed); }
  void rethrow() {
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  std::mutex lock_;
  std::exception_ptr failure_;
  std::atomic<bool> failed_{false};
};

}  // namespace

// No stack, no memory for the thread's state, a starter told to fail: all
// the same to the caller, which does the work itself.
std::thread start_thread(std::function<void()> work) {
  thread_starter starter;
  {
    std::lock_guard<std::mutex> hold(starter_lock);
    // Copied under the lock and called outside it, so that a slow starter does not hold up
    // set_thread_starter().
    starter = current_starter();
  }
  try {
    if (starter) return starter(std::move(work));
    return std::thread(std::move(work));
  } catch (...) {
    return {};
  }
}

unsigned worker_threads(unsigned cap) {
  // hardware_concurrency() may return 0 when the count is not known.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return cap ? std::min(cores, cap) : cores;
}

thread_starter set_thread_starter(thread_starter starter) {
  std::lock_guard<std::mutex> hold(starter_lock);
  return std::exchange(current_starter(), std::move(starter));
}

void run_on_threads(unsigned threads, const std::function<void(unsigned)> &body, const std::function<void()> &tick) {
  threads = std::max(threads, 1u);
  first_failure failure;
  std::mutex m;
  std::condition_variable cv;
  unsigned running = 0;
  std::vector<std::thread> helpers;
  std::vector<unsigned> left;  // slots no thread took
  // Reserved up front so that the push_backs below need not allocate: an exception there would
  // destroy joinable threads, which ends the process.
  helpers.reserve(threads);
  left.reserve(threads);
  const unsigned first_helper = tick ? 0 : 1;
  if (!tick) left.push_back(0);
  for (unsigned slot = first_helper; slot < threads; ++slot) {
    {
      std::lock_guard<std::mutex> hold(m);
      // Counted before the start, since a quick helper may decrement before start_thread()
      // returns.
      ++running;
    }
    std::thread t = start_thread([&, slot] {
      failure.guard([&] { body(slot); });
      std::lock_guard<std::mutex> hold(m);
      --running;
      cv.notify_one();
    });
    if (t.joinable()) {
      helpers.push_back(std::move(t));
    } else {
      std::lock_guard<std::mutex> hold(m);
      --running;
      left.push_back(slot);
    }
  }
  if (tick) {
    std::unique_lock<std::mutex> lock(m);
    while (running > 0) {
      cv.wait_for(lock, std::chrono::milliseconds(100));
      if (running > 0) {
        // tick() runs unlocked so that helpers can report their end meanwhile.
        lock.unlock();
        failure.guard(tick);
        lock.lock();
      }
    }
  }
  // These run even after another slot has failed; guard() keeps an exception here from skipping
  // the joins.
  for (unsigned slot : left) failure.guard([&] { body(slot); });
  for (std::thread &t : helpers) t.join();
  failure.rethrow();
}

void for_each_job(size_t n, unsigned threads, const std::function<void(size_t, unsigned)> &job) {
  if (n == 0) return;
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  // No more slots than jobs: 3 jobs with 8 threads allowed use 3 slots.
  run_on_threads(static_cast<unsigned>(std::min<size_t>(std::max(threads, 1u), n)), [&](unsigned slot) {
    try {
      // fetch_add hands each index to one slot. Jobs already running when stop is set are not
      // interrupted.
      for (size_t i; !stop.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < n;) job(i, slot);
    } catch (...) {
      stop = true;
      throw;
    }
  });
}

void background_task::start(std::function<void()> work) {
  // An earlier task may still be writing failure_, so it is waited for before the reset, which
  // discards a failure nobody collected.
  wait();
  failure_ = nullptr;
  started_ = true;
  auto guarded = [this, work = std::move(work)] {
    try {
      work();
    } catch (...) {
      failure_ = std::current_exception();
    }
  };
  // Passed as a copy, so guarded is still whole for the call below when no thread starts.
  thread_ = start_thread(guarded);
  if (!thread_.joinable()) guarded();
}

void background_task::join() {
  if (std::exception_ptr failure = finish()) std::rethrow_exception(failure);
}

std::exception_ptr background_task::finish() {
  wait();
  started_ = false;
  // Handing the failure over clears it, so a second join() does not throw it again.
  return std::exchange(failure_, nullptr);
}

void background_task::wait() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace tessarin
