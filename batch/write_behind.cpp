#include "batch/write_behind.h"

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

void write_behind::push(job j, size_t weight) {
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] { return waiting_ < max_waiting || failed_; });
  if (failed_) {
    // The error is the batch's end; finish() reports it.
    lock.unlock();
    finish();
    return;
  }
  waiting_ += weight;
  queue_.push_back({std::move(j), weight});
  more_.notify_one();
}

void write_behind::loop() {
  {
    std::lock_guard lock(mutex_);
    started_ = true;
  }
  room_.notify_all();
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      more_.wait(lock, [&] { return !queue_.empty() || stopping_; });
      if (queue_.empty()) return;
    }
    // Held for all but the wait: the job's frees count too, since a fork
    // that finds the allocator's lock taken leaves the worker hung in it.
    std::lock_guard writing(writing_);
    std::pair<job, size_t> next;
    {
      std::lock_guard lock(mutex_);
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      job &j = next.first;
      if (j.row) out_.add_binary(*j.row, j.paths);
      else if (j.sha256.empty()) out_.add_unreadable(j.paths[0], j.reason);
      else out_.add_path(j.sha256, j.paths[0]);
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
