// Runs over one file one at a time: every command that saves takes the lock
// on the file it saves, waits for another holder (saying whom it waits for),
// or with --no-wait gives up at once; no run's comments are lost to another.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <optional>

#include "storage/file_lock.h"
#include "tests/support/process.h"

namespace tessarin::testing {
namespace {

const std::string sample = source_dir() + "/samples/sample.json";

storage::file_lock hold(const std::string &path) {
  std::string error;
  auto lock = storage::file_lock::take(path, false, nullptr, error);
  if (!lock) throw std::runtime_error(error);
  return std::move(*lock);
}

TEST(locking, with_no_wait_a_held_file_is_refused_and_left_alone) {
  scratch_dir dir("lock-no-wait");
  const std::string db = dir.file("db.json");
  write_file(db, read_file(sample));
  const std::string out = dir.file("out.json");
  write_file(out, "{}");
  const std::string binary = dir.file("notes");
  write_file(binary, read_file(TESSARIN_SAMPLE_BINARY));
  ASSERT_EQ(chmod(binary.c_str(), 0755), 0);
  // Beside the binary, where every command then finds it.
  const std::string project = binary + ".tdb";
  ASSERT_EQ(run_process({TESSARIN_EXE, "analyze", binary, "-o", project}).exit_status, 0);

  const struct {
    std::vector<std::string> args;
    std::string held;
  } cases[] = {
      {{"run", db, "--yes"}, db},
      {{"run", db, "--yes", "-o", out}, out},
      {{"show", binary, "--yes"}, project},
      {{"run", binary, "--yes", "--db", project}, project},
      {{"analyze", binary, "--force"}, project},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.held);
    const std::string before = read_file(c.held);
    storage::file_lock held = hold(c.held);
    std::vector<std::string> argv{TESSARIN_EXE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back("--no-wait");
    process_result r = run_process(argv);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, "tessarin: " + c.held + ": in use by PID " + std::to_string(getpid()) +
                         "; not waiting (--no-wait)\n");
    EXPECT_EQ(r.out, "") << "it ran";
    EXPECT_EQ(read_file(c.held), before);
  }
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"db.json", "notes", "notes.tdb", "out.json"}));
}

// Runs that start while another holds the file wait their turn, and each
// loads what the one before saved: a run cut short after two functions and a
// full one end, in either order, with every comment a full run makes.
TEST(locking, runs_wait_for_the_holder_and_lose_nothing_to_each_other) {
  scratch_dir dir("lock-wait");
  const std::string expected_path = dir.file("expected.json");
  write_file(expected_path, read_file(sample));
  ASSERT_EQ(run_process({TESSARIN_EXE, "run", expected_path, "--yes"}).exit_status, 0);
  const std::string db = dir.file("db.json");
  write_file(db, read_file(sample));

  std::vector<std::unique_ptr<running_process>> runs;
  {
    storage::file_lock held = hold(db);
    for (std::vector<std::string> extra : {std::vector<std::string>{"--break-after", "2"}, {}, {"--break-after", "0"}}) {
      std::vector<std::string> argv{TESSARIN_EXE, "run", db, "--yes"};
      argv.insert(argv.end(), extra.begin(), extra.end());
      runs.push_back(std::make_unique<running_process>(argv));
      // Each says whom it waits for before it loads anything.
      EXPECT_TRUE(runs.back()->wait_for_err("waiting for PID " + std::to_string(getpid()) + ", which holds " + db +
                                            "\n"))
          << runs.back()->finish().err;
    }
    EXPECT_EQ(read_file(db), read_file(sample)) << "a run went ahead while the file was held";
  }
  for (auto &run : runs) {
    process_result r = run->finish();
    EXPECT_EQ(r.exit_status, 0) << r.err;
  }
  EXPECT_EQ(read_file(db), read_file(expected_path));
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"db.json", "expected.json"})) << "a lock file was left";
}

}  // namespace
}  // namespace tessarin::testing
