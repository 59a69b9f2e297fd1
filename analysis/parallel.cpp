#include "analysis/parallel.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "analysis/decoder.h"
#include "common/threads.h"

namespace tessarin::analysis {

void run_parallel(unsigned n, const std::function<void(unsigned)> &work, const progress_fn &progress,
                  const std::atomic<uint64_t> &done, uint64_t total) {
  auto tick = [&] { progress(std::min(done.load(std::memory_order_relaxed), total), total); };
  run_on_threads(n, work, progress ? std::function<void()>(tick) : nullptr);
}

thread_pool::~thread_pool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  start_.notify_all();
  for (auto &t : threads_) t.join();
}

// Takes slots while there are any; with the lock held on entry and return.
void thread_pool::take_slots(std::unique_lock<std::mutex> &lock) {
  while (taken_ < wanted_) {
    const unsigned slot = taken_++;
    const std::function<void(unsigned)> &work = *work_;
    lock.unlock();
    std::exception_ptr failure;
    try {
      work(slot);
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    if (failure && !failure_) failure_ = failure;
    if (++ended_ == wanted_) finished_.notify_all();
  }
}

void thread_pool::serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    start_.wait(lock, [&] { return stopping_ || taken_ < wanted_; });
    if (stopping_) return;
    take_slots(lock);
  }
}

void thread_pool::run(unsigned n, const std::function<void(unsigned)> &work, const progress_fn &progress,
                      const std::atomic<uint64_t> &done, uint64_t total) {
  if (n == 0) return;
  if (n == 1 && !progress) {
    work(0);
    return;
  }
  std::unique_lock lock(mutex_);
  // Without progress to report, the caller works too.
  const unsigned helpers = progress ? n : n - 1;
  while (threads_.size() < helpers) {
    std::thread t = start_thread([this] { serve(); });
    if (!t.joinable()) break;  // the caller takes what no helper does
    threads_.push_back(std::move(t));
  }
  work_ = &work;
  wanted_ = n;
  taken_ = ended_ = 0;
  failure_ = nullptr;
  // Only as many helpers as there are slots for them: a pass of two chunks
  // wakes one, not every thread the largest pass started (waking is dear
  // where a hundred passes run in a second). A helper takes slots until
  // none are left, so one that misses its wake-up loses nothing.
  if (helpers >= threads_.size()) {
    start_.notify_all();
  } else {
    for (unsigned k = 0; k < helpers; ++k) start_.notify_one();
  }
  if (!progress || threads_.empty()) take_slots(lock);
  while (ended_ < n) {
    finished_.wait_for(lock, std::chrono::milliseconds(100));
    if (progress && ended_ < n) {
      lock.unlock();
      progress(std::min(done.load(std::memory_order_relaxed), total), total);
      lock.lock();
    }
  }
  // Every slot is taken and ended: no thread looks at the work again.
  wanted_ = taken_ = ended_ = 0;
  work_ = nullptr;
  if (std::exception_ptr failure = std::exchange(failure_, nullptr)) std::rethrow_exception(failure);
}

std::vector<chunk> code_pass::chunks(const std::vector<function_plan> &plans, const std::vector<size_t> &which) const {
  return split(
      which.size(),
      [&](size_t k) {
        const function_plan &p = plans[which[k]];
        return p.size ? p.size : std::min<uint64_t>(p.limit - p.start, 4096);
      },
      4096);
}

void code_pass::for_chunks(const std::vector<chunk> &cs, const std::function<void(size_t, code_walker &)> &per_chunk) {
  std::atomic<size_t> next{0};
  const unsigned n = static_cast<unsigned>(std::min<size_t>(threads_, cs.size()));
  if (n == 0) return;
  pool_.run(
      n,
      [&](unsigned) {
        auto dec = make_decoder(machine_, rules_.modes);
        code_walker walker(*dec, rules_, flow_, machine_);
        for (size_t c; (c = next.fetch_add(1)) < cs.size();) per_chunk(c, walker);
      },
      progress_, done_, total_);
}

}  // namespace tessarin::analysis
