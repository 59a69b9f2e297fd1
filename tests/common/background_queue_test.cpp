/*
 * Checks a queue that hands pushed jobs to callbacks in order, normally on a thread of its own.
 * Each test repeats its checks with thread starts made to fail, and expects the same results. A
 * job that throws makes later pushes return false, skips the end callback and has its exception
 * rethrown by finish(), while the ended callback is still told. The object that makes starts fail
 * is declared before the queue, so it outlives it.
 */
#include "common/background_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace tessarin {
namespace {

// Runs with every thread start failing when `threadless`, as a process
// at its limits would.
class start_failing {
 public:
  explicit start_failing(bool threadless) {
    if (threadless)
      previous_ = set_thread_starter([](std::function<void()>) -> std::thread {
        // The error std::thread itself throws when the system has no thread to give.
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      });
  }
  // Runs in both modes. When starts were not made to fail, previous_ is still default-constructed,
  // and that is what gets set.
  ~start_failing() { set_thread_starter(std::move(previous_)); }

 private:
  thread_starter previous_;
};

TEST(background_queue, takes_every_job_in_order_between_one_begin_and_one_end) {
  for (bool threadless : {false, true}) {
    SCOPED_TRACE(threadless ? "no thread" : "a thread");
    start_failing starts(threadless);
    std::vector<std::string> seen;
    {
      background_queue<int> q(3, {.begin = [&] { seen.push_back("begin"); },
                                  .take = [&](int &j) { seen.push_back(std::to_string(j)); },
                                  .end = [&] { seen.push_back("end"); }});
      // The second argument alternates between 1 and 2, 75 in all, against the 3 the queue is
      // built with.
      for (int j = 0; j < 50; ++j) EXPECT_TRUE(q.push(j, 1 + j % 2));
      q.finish();
      EXPECT_FALSE(q.push(99, 1)) << "nothing is taken after the end";
    }
    // "begin", fifty jobs and "end" make 52 entries, with job j at index 1 + j.
    ASSERT_EQ(seen.size(), 52u);
    EXPECT_EQ(seen.front(), "begin");
    EXPECT_EQ(seen.back(), "end");
    for (int j = 0; j < 50; ++j) EXPECT_EQ(seen[1 + j], std::to_string(j));
  }
}

TEST(background_queue, a_failure_drops_what_follows_and_comes_back_from_finish) {
  for (bool threadless : {false, true}) {
    SCOPED_TRACE(threadless ? "no thread" : "a thread");
    start_failing starts(threadless);
    int taken = 0;
    bool ended = false;
    background_queue<int> q(2, {.take =
                                    [&](int &j) {
                                      if (j == 5) throw std::runtime_error("job 5");
                                      ++taken;
                                    },
                                .end = [&] { ended = true; }});
    bool refused = false;
    // With a thread, the failure shows some pushes after job 5 was queued, so the loop pushes
    // until one is refused. Jobs 0 to 4 were taken before it, hence the count of 5.
    for (int j = 0; j < 1000 && !refused; ++j) refused = !q.push(j, 1);
    try {
      q.finish();
      ADD_FAILURE() << "the failure did not come back";
    } catch (const std::runtime_error &e) {
      EXPECT_STREQ(e.what(), "job 5");
    }
    EXPECT_TRUE(refused) << "pushes go on being taken after a failure";
    EXPECT_EQ(taken, 5);
    EXPECT_FALSE(ended);
  }
  // Never finished: the destructor stops the consumer and drops its failure.
  background_queue<int> forgotten(1, {.take = [](int &) { throw std::runtime_error("dropped"); }});
  forgotten.push(1, 1);
}

TEST(background_queue, told_to_end_each_ends_without_a_finish_and_says_so_even_after_a_failure) {
  for (bool threadless : {false, true}) {
    SCOPED_TRACE(threadless ? "no thread" : "a thread");
    start_failing starts(threadless);
    // The callbacks of both queues may run on different threads while the test waits, so the list
    // needs a lock.
    std::mutex m;
    std::condition_variable told;
    std::vector<std::string> seen;
    auto note = [&](std::string what) {
      std::lock_guard lock(m);
      seen.push_back(std::move(what));
      told.notify_all();
    };
    background_queue<int> fine(4, {.take = [](int &) {}, .end = [&] { note("fine end"); },
                                   .ended = [&] { note("fine ended"); }});
    background_queue<int> failing(4, {.take = [](int &) { throw std::runtime_error("taken"); },
                                      .end = [&] { note("failing end"); },
                                      .ended = [&] { note("failing ended"); }});
    fine.push(1, 1);
    failing.push(1, 1);
    fine.end_soon();
    failing.end_soon();
    {
      // Both ended before either is finished: a caller may wait for the first.
      std::unique_lock lock(m);
      // Three notes are due: "fine end", "fine ended" and "failing ended". The time limit turns a
      // missing one into a failure instead of a hang.
      ASSERT_TRUE(told.wait_for(lock, std::chrono::seconds(30), [&] { return seen.size() == 3; }));
    }
    fine.finish();
    EXPECT_THROW(failing.finish(), std::runtime_error);
    std::vector<std::string> in_order;
    // The two queues may finish in either order, so only the notes of one are compared in
    // sequence.
    for (const std::string &s : seen)
      if (s.starts_with("fine")) in_order.push_back(s);
    EXPECT_EQ(in_order, (std::vector<std::string>{"fine end", "fine ended"}));
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "failing ended"), 1);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "failing end"), 0) << "no end step after a failure";
  }
}

}  // namespace
}  // namespace tessarin
