// The progress line while a binary is analysed, against a scripted terminal
// and clock: what it draws at the start, part way and when done, how often,
// and that it leaves nothing behind.
#include <gtest/gtest.h>

#include <memory>

#include "console/byte_progress.h"
#include "tests/console/console_fakes.h"

namespace tessarin::console {
namespace {

using namespace std::chrono_literals;
using testing::capture;
using testing::scripted_terminal;

constexpr uint64_t mib = 1024 * 1024;

// A test moves now by hand, so no real time passes. The clock handed out by make() points back
// into this fixture and the drawing goes to err, so the fixture is declared before the progress
// line and is still there when that line's destructor writes its last clear.
struct fixture {
  scripted_terminal term;
  capture err;
  std::chrono::steady_clock::time_point now{};

  std::unique_ptr<byte_progress> make() {
    return std::make_unique<byte_progress>(term, err.file(), 100ms, [this] { return now; });
  }
  // What was written since the last call.
  std::string drawn() {
    // text() returns the whole stream each time. seen_ cuts off what earlier calls gave back, so
    // an empty result means nothing was written since.
    std::string all = err.text();
    std::string fresh = all.substr(seen_);
    seen_ = all.size();
    return fresh;
  }

 private:
  size_t seen_ = 0;
};

// The bar is 40 cells wide, so filled must lie in 0 to 40: beyond that the second count goes
// negative and becomes a huge size. Half done is bar(20).
std::string bar(int filled) {
  std::string out = "[";
  out.append(static_cast<size_t>(filled), '#');
  out.append(static_cast<size_t>(40 - filled), '-');
  return out + "]";
}

TEST(byte_progress, on_a_terminal_draws_after_a_moment_at_a_bounded_rate_and_clears) {
  fixture fx;
  fx.term.error_tty = true;
  auto progress = fx.make();
  progress->start("analysing notes");
  progress->update(0, 2 * mib);
  fx.now += 299ms;
  progress->update(mib / 2, 2 * mib);
  EXPECT_EQ(fx.drawn(), "") << "short work shows no bar";

  fx.now += 1ms;
  progress->update(mib, 2 * mib);
  EXPECT_EQ(fx.drawn(), "\ranalysing notes " + bar(20) + " 1.0/2.0 MiB  0:00\x1b[K");
  fx.now += 99ms;
  progress->update(mib + mib / 2, 2 * mib);
  EXPECT_EQ(fx.drawn(), "") << "redrawn at most once per interval";
  fx.now += 1ms;
  progress->update(mib + mib / 2, 2 * mib);
  EXPECT_EQ(fx.drawn(), "\ranalysing notes " + bar(30) + " 1.5/2.0 MiB  0:00\x1b[K");
  // Elapsed time runs from start, not from the last draw: 300 ms, 100 ms and 65 s make 65.4 s,
  // shown as 1:05.
  fx.now += 65s;
  progress->update(2 * mib, 2 * mib);
  EXPECT_EQ(fx.drawn(), "\ranalysing notes " + bar(40) + " 2.0/2.0 MiB  1:05\x1b[K");

  progress->finish();
  EXPECT_EQ(fx.drawn(), "\r\x1b[K");
  fx.now += 1s;
  progress->update(2 * mib, 2 * mib);
  progress->finish();
  progress.reset();
  EXPECT_EQ(fx.drawn(), "") << "once cleared, nothing more";
}

TEST(byte_progress, a_new_start_waits_its_own_moment_and_the_end_clears_what_is_shown) {
  fixture fx;
  fx.term.error_tty = true;
  auto progress = fx.make();
  progress->start("first");
  fx.now += 1s;
  progress->update(1, 4);
  EXPECT_NE(fx.drawn().find("\rfirst ["), std::string::npos);

  progress->start("second");  // the shown bar is cleared first
  EXPECT_EQ(fx.drawn(), "\r\x1b[K");
  // The second that passed under the first label does not carry over: the delay runs anew from
  // this start.
  progress->update(2, 4);
  EXPECT_EQ(fx.drawn(), "");
  fx.now += 300ms;
  progress->update(2, 4);
  // Two of four bytes fill half the cells, while both amounts are too small to show in tenths of a
  // MiB.
  EXPECT_EQ(fx.drawn(), "\rsecond " + bar(20) + " 0.0/0.0 MiB  0:00\x1b[K");
  progress.reset();  // ended without a finish
  EXPECT_EQ(fx.drawn(), "\r\x1b[K");
}

TEST(byte_progress, draws_nothing_when_stderr_is_not_a_terminal) {
  fixture fx;
  auto progress = fx.make();
  progress->start("analysing notes");
  // Three seconds pass over these updates, so neither the start delay nor the interval can account
  // for the empty stream.
  for (uint64_t done : {uint64_t{0}, mib, 2 * mib}) {
    progress->update(done, 2 * mib);
    fx.now += 1s;
  }
  progress->finish();
  progress.reset();
  EXPECT_EQ(fx.err.text(), "");
}

}  // namespace
}  // namespace tessarin::console
