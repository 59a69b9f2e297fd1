// Work handed to a thread of its own through a bounded queue: the producer
// goes on while the consumer catches up, and waits only once the queued
// work weighs `capacity` (rows, bytes: the caller's unit). The consumer's
// steps (begin, each job, idle spells, end) run on that thread, always holding one
// lock but while they wait, so that pause() finds them between two pieces
// of work: a process forked meanwhile finds no lock of SQLite's or the
// allocator's taken by them. When no thread can be had, each step runs on
// the caller instead: begin at the start, a job as it is pushed, end at
// finish().
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "common/threads.h"

namespace tessarin {

template <typename Job>
class background_queue {
 public:
  struct steps {
    std::function<void()> begin{};        // may be empty
    std::function<void(Job &)> take{};    // each job, in order
    std::function<void()> end{};          // after the last job; may be empty
    // Run when no job has come for idle_after; never when empty or 0.
    std::function<void()> idle{};
    std::chrono::milliseconds idle_after{0};
    // Last on the consumer's thread, whether or not a step failed, before
    // finish() returns; may be empty, must not throw.
    std::function<void()> ended{};
  };

  // Returns once the consumer is past its start-up, which a fork must not
  // interrupt either (its begin step may still be running).
  background_queue(size_t capacity, steps s) : capacity_(capacity), steps_(std::move(s)) {
    thread_ = start_thread([this] { loop(); });
    if (!thread_.joinable()) {
      std::lock_guard working(working_);
      run(steps_.begin);
      return;
    }
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return started_; });
  }
  // Stops the consumer after the jobs queued, as finish() does, but drops
  // its failure.
  ~background_queue() { stop(); }
  background_queue(const background_queue &) = delete;
  background_queue &operator=(const background_queue &) = delete;

  // Waits for room; false, the job dropped, once the consumer has failed.
  bool push(Job job, size_t weight) {
    if (!thread_.joinable()) {
      if (stopped_ || failed_) return false;
      std::lock_guard working(working_);
      run([&] { steps_.take(job); });
      return !failed_;
    }
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return waiting_ < capacity_ || failed_; });
    if (failed_) return false;
    waiting_ += weight;
    queue_.emplace_back(std::move(job), weight);
    more_.notify_one();
    return true;
  }

  // Lets the consumer end after the jobs queued, without waiting for it:
  // several queues then end side by side, each finish() waiting for its own.
  // Without a thread, the end runs here.
  void end_soon() {
    if (stopped_) return;
    if (!thread_.joinable()) {
      stop();
      return;
    }
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    more_.notify_one();
  }

  // Every job taken and the end step run; the consumer's failure, if it had one.
  void finish() {
    stop();
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
  }

  bool failed() const {
    std::lock_guard lock(mutex_);
    return failed_;
  }

  // Holds the consumer between two pieces of its work until the lock goes.
  std::unique_lock<std::mutex> pause() {
    ++pausing_;
    std::unique_lock lock(working_);
    --pausing_;
    return lock;
  }

  // For the consumer's steps, between two pieces of a long one: lets a
  // pause() that is waiting have its turn.
  void between() {
    if (pausing_.load() == 0) return;
    working_.unlock();
    while (pausing_.load() > 0) std::this_thread::yield();
    working_.lock();
  }

 private:
  void run(const std::function<void()> &step) {
    if (failed_ || !step) return;
    try {
      step();
    } catch (...) {
      std::lock_guard lock(mutex_);
      error_ = std::current_exception();
      failed_ = true;
      queue_.clear();
      room_.notify_all();
    }
  }

  void stop() {
    if (stopped_) return;
    stopped_ = true;
    if (!thread_.joinable()) {
      std::lock_guard working(working_);
      run(steps_.end);
      if (steps_.ended) steps_.ended();
      return;
    }
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    more_.notify_one();
    thread_.join();
  }

  void loop() {
    std::unique_lock working(working_);
    {
      std::lock_guard lock(mutex_);
      started_ = true;
    }
    room_.notify_all();
    run(steps_.begin);
    for (;;) {
      working.unlock();
      bool done;
      {
        std::unique_lock lock(mutex_);
        auto ready = [&] { return !queue_.empty() || stopping_; };
        if (steps_.idle && steps_.idle_after.count() > 0) {
          if (!more_.wait_for(lock, steps_.idle_after, ready)) {
            lock.unlock();
            working.lock();
            run(steps_.idle);
            continue;
          }
        } else {
          more_.wait(lock, ready);
        }
        done = queue_.empty();
      }
      working.lock();
      if (done) break;
      // Taken with the lock held: the queue's frees count too.
      std::pair<Job, size_t> next;
      {
        // Only this thread takes from the queue: it is not empty yet, unless
        // a failure cleared it.
        std::lock_guard lock(mutex_);
        if (queue_.empty()) continue;
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      run([&] { steps_.take(next.first); });
      std::lock_guard lock(mutex_);
      if (!failed_) waiting_ -= next.second;
      room_.notify_all();
    }
    run(steps_.end);
    if (steps_.ended) steps_.ended();
  }

  const size_t capacity_;
  steps steps_;
  mutable std::mutex mutex_;
  std::mutex working_;
  std::atomic<int> pausing_{0};
  std::condition_variable more_, room_;
  std::deque<std::pair<Job, size_t>> queue_;
  size_t waiting_ = 0;
  bool started_ = false, stopping_ = false, failed_ = false;
  bool stopped_ = false;  // the producer's: finish() or the destructor has run
  std::exception_ptr error_;
  std::thread thread_;  // last: it starts with everything above in place
};

}  // namespace tessarin
