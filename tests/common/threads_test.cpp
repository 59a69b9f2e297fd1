#include "common/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace tessarin {
namespace {

// Fails the starts a test names, counted from 1 since the test began.
class failing_starts {
 public:
  // fail(n): whether the n-th start fails.
  explicit failing_starts(std::function<bool(unsigned)> fail) : fail_(std::move(fail)) {
    previous_ = set_thread_starter([this](std::function<void()> work) {
      if (fail_(++starts_)) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      return std::thread(std::move(work));
    });
  }
  ~failing_starts() { set_thread_starter(std::move(previous_)); }
  unsigned starts() const { return starts_; }

 private:
  std::function<bool(unsigned)> fail_;
  std::atomic<unsigned> starts_{0};
  thread_starter previous_;
};

struct start_failure {
  const char *name;
  std::function<bool(unsigned)> fail;
};

const start_failure start_failures[] = {
    {"none", [](unsigned) { return false; }},
    {"the first", [](unsigned n) { return n == 1; }},
    {"the fourth", [](unsigned n) { return n == 4; }},
    {"every other", [](unsigned n) { return n % 2 == 0; }},
    {"all", [](unsigned) { return true; }},
};

TEST(threads, every_job_runs_once_whichever_threads_fail_to_start) {
  for (const start_failure &f : start_failures) {
    SCOPED_TRACE(f.name);
    failing_starts starts(f.fail);
    constexpr size_t n = 1000;
    std::vector<std::atomic<int>> runs(n);
    std::mutex lock;
    std::set<unsigned> slots;
    for_each_job(n, 6, [&](size_t i, unsigned slot) {
      ++runs[i];
      std::lock_guard<std::mutex> hold(lock);
      slots.insert(slot);
    });
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(runs[i], 1) << i;
    ASSERT_FALSE(slots.empty());
    EXPECT_LT(*slots.rbegin(), 6u);

    // Every slot runs once, on a helper or on the caller; with a tick, the
    // caller runs only those no helper took.
    for (bool with_tick : {false, true}) {
      std::vector<std::atomic<int>> slot_runs(5);
      run_on_threads(5, [&](unsigned slot) { ++slot_runs[slot]; }, with_tick ? [] {} : std::function<void()>());
      for (auto &r : slot_runs) EXPECT_EQ(r, 1);
    }
  }
}

TEST(threads, the_first_failure_comes_back_once_every_thread_has_stopped) {
  for (const start_failure &f : start_failures) {
    SCOPED_TRACE(f.name);
    failing_starts starts(f.fail);
    std::atomic<int> running{0}, started{0};
    try {
      for_each_job(10000, 4, [&](size_t i, unsigned) {
        ++running;
        ++started;
        if (i == 50) {
          --running;
          throw std::out_of_range("job 50");
        }
        // Jobs long enough that the others cannot finish the lot while the
        // failing thread unwinds, however slowly a sanitizer makes that.
        if (i > 50) std::this_thread::sleep_for(std::chrono::microseconds(100));
        --running;
      });
      ADD_FAILURE() << "no failure came back";
    } catch (const std::out_of_range &e) {
      EXPECT_STREQ(e.what(), "job 50");
      EXPECT_EQ(running, 0);
    }
    // After a failure no further job starts: the others stop soon after.
    EXPECT_LT(started, 10000);
  }
}

TEST(threads, a_background_task_runs_on_the_caller_when_no_thread_starts) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    failing_starts starts([fail](unsigned) { return fail; });
    const std::thread::id caller = std::this_thread::get_id();
    std::thread::id ran_on;
    background_task task([&] { ran_on = std::this_thread::get_id(); });
    EXPECT_TRUE(task.started());
    task.join();
    EXPECT_FALSE(task.started());
    EXPECT_EQ(ran_on == caller, fail);

    task.start([] { throw std::runtime_error("in the background"); });
    EXPECT_THROW(task.join(), std::runtime_error);
    task.start([] { throw std::bad_alloc(); });
    EXPECT_NE(task.finish(), nullptr);
    EXPECT_EQ(task.finish(), nullptr);
  }
  // A failure never waited for dies with the task, not with the process.
  background_task forgotten([] { throw std::runtime_error("never joined"); });
}

TEST(threads, worker_threads_stay_within_the_cap_and_the_cores) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  EXPECT_EQ(worker_threads(), cores);
  EXPECT_EQ(worker_threads(1), 1u);
  EXPECT_EQ(worker_threads(cores + 7), cores);
}

}  // namespace
}  // namespace tessarin
