#include "batch/write_behind.h"

#include <chrono>

namespace tessarin::batch {

write_behind::write_behind(corpus::writer &out) : out_(out), thread_([this] { loop(); }) {
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] { return started_; });
}

write_behind::~write_behind() {
  try {
    finish();
  } catch (const std::exception &) {
    // Already reported, or the batch is failing for another reason.
  }
}

void write_behind::finish() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  more_.notify_one();
  if (thread_.joinable()) thread_.join();
  if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
}

uint64_t write_behind::push(job j, size_t weight) {
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] { return waiting_ < max_waiting || failed_; });
  if (failed_) {
    // The error is the batch's end; finish() reports it.
    lock.unlock();
    finish();
    return 0;
  }
  waiting_ += weight;
  queue_.push_back({std::move(j), weight});
  more_.notify_one();
  return ++pushed_;
}

void write_behind::loop() {
  {
    std::lock_guard lock(mutex_);
    started_ = true;
  }
  room_.notify_all();
  for (;;) {
    bool idle = false, stopping = false;
    {
      std::unique_lock lock(mutex_);
      idle = !more_.wait_for(lock, std::chrono::seconds(1), [&] { return !queue_.empty() || stopping_; });
      // Stopping: what is written is committed too, for other batches.
      if (!idle && queue_.empty()) idle = stopping = true;
    }
    // Held for all but the wait: the job's frees count too, since a fork
    // that finds the allocator's lock taken leaves the worker hung in it.
    std::lock_guard writing(writing_);
    if (idle) {
      // Rows left uncommitted while the workers take long to send more:
      // another batch into the corpus waits for them.
      try {
        out_.commit();
        committed_through_.store(done_);
        if (stopping) return;
      } catch (...) {
        std::lock_guard lock(mutex_);
        error_ = std::current_exception();
        failed_ = true;
        room_.notify_all();
        return;
      }
      continue;
    }
    std::pair<job, size_t> next;
    {
      std::lock_guard lock(mutex_);
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      job &j = next.first;
      const uint64_t commits = out_.commits();
      if (j.row) out_.add_binary(*j.row, j.paths);
      else out_.add_path(j.sha256, j.paths[0]);
      ++done_;
      // A commit within the write takes in everything up to it.
      if (out_.commits() != commits) committed_through_.store(done_);
    } catch (...) {
      std::lock_guard lock(mutex_);
      error_ = std::current_exception();
      failed_ = true;
      queue_.clear();
      room_.notify_all();
      return;
    }
    std::lock_guard lock(mutex_);
    waiting_ -= next.second;
    room_.notify_all();
  }
}

}  // namespace tessarin::batch
