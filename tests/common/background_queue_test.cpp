#include "common/background_queue.h"

#include <gtest/gtest.h>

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
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      });
  }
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
      for (int j = 0; j < 50; ++j) EXPECT_TRUE(q.push(j, 1 + j % 2));
      q.finish();
      EXPECT_FALSE(q.push(99, 1)) << "nothing is taken after the end";
    }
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

}  // namespace
}  // namespace tessarin
