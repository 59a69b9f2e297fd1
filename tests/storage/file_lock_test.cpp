// One holder at a time per file, whoever else has the lock file open, and
// nothing left behind once the last holder lets go.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "storage/file_lock.h"
#include "tests/support/files.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/unprivileged.h"

namespace tessarin::storage {
namespace {

using testing::file_exists;
using testing::scratch_dir;
using testing::write_file;

std::optional<file_lock> try_take(const std::string &path, std::string &error) {
  return file_lock::take(path, false, nullptr, error);
}

TEST(file_lock, a_held_file_is_refused_naming_the_holder_and_free_again_once_let_go) {
  scratch_dir dir("lock-held");
  const std::string target = dir.file("db.tdb");
  std::string error;
  {
    auto first = try_take(target, error);
    ASSERT_TRUE(first) << error;
    EXPECT_FALSE(try_take(target, error));
    EXPECT_EQ(error, target + ": in use by PID " + std::to_string(getpid()) + "; not waiting (--no-wait)");
    // Through a link, the file it names is the one locked.
    ASSERT_EQ(symlink("db.tdb", dir.file("link.tdb").c_str()), 0);
    EXPECT_FALSE(try_take(dir.file("link.tdb"), error));
  }
  EXPECT_TRUE(try_take(target, error)) << error;
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"link.tdb"}) << "the lock file was left";
}

// A killed holder's lock file stays, unlocked: the next one takes it over.
// Without the right to open the lock file there is no lock: a directory that
// cannot be written to leaves the refusal to the save, but a lock file that
// is there and not ours must not let the save go ahead unguarded.
TEST(file_lock, a_lock_file_that_cannot_be_opened_is_refused_unless_the_directory_is_closed_too) {
  scratch_dir dir("lock-foreign");
  const std::string target = dir.file("db.tdb");
  write_file(target, "");
  write_file(target + ".lock", "");
  ASSERT_EQ(::chmod((target + ".lock").c_str(), 0444), 0);
  auto outcome = [&] {
    return testing::unprivileged([&] {
      std::string why;
      return try_take(target, why) ? std::string("taken") : why;
    });
  };
  const std::string foreign = outcome();
  EXPECT_EQ(foreign.rfind(target + ": cannot lock it (" + target + ".lock): Permission denied", 0), 0u) << foreign;

  ASSERT_EQ(::unlink((target + ".lock").c_str()), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
  const std::string closed = outcome();
  ::chmod(dir.path().c_str(), 0755);
  EXPECT_EQ(closed, "taken");
}

TEST(file_lock, a_lock_file_no_one_holds_is_taken_over) {
  scratch_dir dir("lock-left");
  const std::string target = dir.file("db.tdb");
  write_file(target + ".lock", "999999999\n");
  std::string error;
  {
    auto lock = try_take(target, error);
    ASSERT_TRUE(lock) << error;
    EXPECT_EQ(testing::read_file(target + ".lock"), std::to_string(getpid()) + "\n");
  }
  EXPECT_FALSE(file_exists(target + ".lock"));
}

// The holder removes the lock file as it lets go, while a waiter is blocked
// on it: the waiter must end up holding the file at the name, not the one
// removed, or a third process would get in beside it.
TEST(file_lock, a_waiter_says_whom_it_waits_for_and_then_holds_the_file) {
  scratch_dir dir("lock-wait");
  const std::string target = dir.file("db.tdb");
  std::string error;
  std::optional<file_lock> first = try_take(target, error);
  ASSERT_TRUE(first) << error;

  int notes_pipe[2];
  ASSERT_EQ(pipe(notes_pipe), 0);
  std::FILE *notes = fdopen(notes_pipe[1], "w");
  std::optional<file_lock> second;
  std::string second_error;
  std::thread waiter([&] {
    second = file_lock::take(target, true, notes, second_error);
    std::fclose(notes);
  });
  std::string line;
  for (char c; line.find('\n') == std::string::npos && read(notes_pipe[0], &c, 1) == 1;) line += c;
  EXPECT_EQ(line, "waiting for PID " + std::to_string(getpid()) + ", which holds " + target + "\n");
  first.reset();
  waiter.join();
  close(notes_pipe[0]);
  ASSERT_TRUE(second) << second_error;
  EXPECT_FALSE(try_take(target, error));
  EXPECT_NE(error.find("in use by PID"), std::string::npos) << error;
  second.reset();
  EXPECT_EQ(dir.entries(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tessarin::storage
