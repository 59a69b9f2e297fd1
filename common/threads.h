// The one way the host runs work beside the calling thread. A thread that
// cannot be started (a process near its limits) leaves its work to the
// caller, which then only takes longer; a failure on any thread comes back
// to the caller as the exception it was, once every thread has stopped.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <thread>

namespace tessarin {

// How many threads a piece of work should use: one per core, at most `cap`
// (0: no cap), at least one.
unsigned worker_threads(unsigned cap = 0);

// Starts a thread that runs `work`; throws (as std::thread does) when none
// can be had.
using thread_starter = std::function<std::thread(std::function<void()> work)>;
// Replaces how every helper below starts its threads, so that a test can
// make a start fail; returns the starter it replaced. An empty one restores
// std::thread's own.
thread_starter set_thread_starter(thread_starter starter);

// A thread running `work`, or one that is not joinable (and `work` not run)
// when none could be started.
std::thread start_thread(std::function<void()> work);

// body(slot) for every slot below `threads`, slot 0 on the caller and the
// others on helper threads; a slot whose thread could not be started runs
// on the caller after its own. With `tick`, every slot goes to a helper and
// the caller runs tick() about every 100 ms while they work. Returns when
// every slot has ended; the first failure is rethrown then.
void run_on_threads(unsigned threads, const std::function<void(unsigned slot)> &body,
                    const std::function<void()> &tick = nullptr);

// job(i, slot) for every i below n on up to `threads` threads, each job told
// which slot (below `threads`) runs it so that it can keep state per slot.
// After a failure no further job starts; the first is rethrown.
void for_each_job(size_t n, unsigned threads, const std::function<void(size_t i, unsigned slot)> &job);

// One piece of work beside the caller's: on a thread of its own, or at once
// on the caller when no thread can be had. join() waits and rethrows what
// it threw, finish() waits and returns it; the destructor only waits.
class background_task {
 public:
  background_task() = default;
  explicit background_task(std::function<void()> work) { start(std::move(work)); }
  ~background_task() { wait(); }
  background_task(const background_task &) = delete;
  background_task &operator=(const background_task &) = delete;

  // Starts `work`; one task at a time (an earlier one is waited for).
  void start(std::function<void()> work);
  // Whether a task was started and not yet joined.
  bool started() const { return started_; }
  void join();
  std::exception_ptr finish();

 private:
  void wait();

  std::thread thread_;
  std::exception_ptr failure_;
  bool started_ = false;
};

}  // namespace tessarin
