// The passes' kept threads: one pool goes through every pass of an analysis,
// so each run must start from a clean slate whatever the one before did.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "analysis/parallel.h"

namespace tessarin::analysis {
namespace {

TEST(thread_pool, every_slot_runs_once_in_each_of_many_runs) {
  thread_pool pool;
  const std::atomic<uint64_t> done{0};
  struct shape {
    unsigned slots;
    bool progress;
  };
  // Growing and shrinking, with and without the caller reporting progress.
  const std::vector<shape> shapes = {{1, false}, {4, false}, {1, true}, {8, true}, {2, false}, {8, false}, {3, true}};
  for (int round = 0; round < 40; ++round)
    for (const shape &s : shapes) {
      std::vector<std::atomic<int>> ran(s.slots);
      progress_fn progress;
      if (s.progress) progress = [](uint64_t, uint64_t) {};
      pool.run(s.slots, [&](unsigned slot) { ran.at(slot).fetch_add(1); }, progress, done, 0);
      for (unsigned slot = 0; slot < s.slots; ++slot)
        ASSERT_EQ(ran[slot].load(), 1) << s.slots << " slots, progress " << s.progress << ", slot " << slot;
    }
}

TEST(thread_pool, a_failing_slot_is_rethrown_after_the_others_and_the_pool_goes_on) {
  thread_pool pool;
  const std::atomic<uint64_t> done{0};
  for (bool with_progress : {false, true}) {
    progress_fn progress;
    if (with_progress) progress = [](uint64_t, uint64_t) {};
    std::atomic<int> ended{0};
    EXPECT_THROW(pool.run(
                     4,
                     [&](unsigned slot) {
                       if (slot == 2) throw std::runtime_error("slot 2");
                       ended.fetch_add(1);
                     },
                     progress, done, 0),
                 std::runtime_error);
    EXPECT_EQ(ended.load(), 3);
    std::atomic<int> again{0};
    pool.run(4, [&](unsigned) { again.fetch_add(1); }, progress, done, 0);
    EXPECT_EQ(again.load(), 4);
  }
}

}  // namespace
}  // namespace tessarin::analysis
