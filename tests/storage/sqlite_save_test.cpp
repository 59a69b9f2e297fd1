/*
 * Checks that a save either puts a whole new database file in place or fails and leaves the
 * previous file byte for byte as it was. Saves are broken on purpose, by a hook called with the
 * name of each step, a thread starter that throws, a SIGKILL, an address-space limit or a
 * directory without write permission; the file's bytes and the directory listing are then compared
 * with what they were. Both save_sqlite and sqlite_save_ahead, which begins in its constructor and
 * completes in finish, go through this. The hook, part size and thread starter are set through
 * free functions, so they must be in place before the save they are meant for.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "common/threads.h"

#include "tests/storage/sqlite_fixture.h"
#include "tests/support/unprivileged.h"

namespace tessarin::storage {
namespace {

TEST_F(sqlite_storage, saving_over_a_database_replaces_it_and_leaves_nothing_beside_it) {
  std::string path = file("over.tdb");
  save_ok(sample_database(), path);
  ::chmod(path.c_str(), 0640);
  save_ok(bare_database(), path);
  expect_same_database(load_ok(path), bare_database());
  save_ok(sample_database(), path);
  expect_same_database(load_ok(path), sample_database());
  EXPECT_EQ(listing(), std::vector<std::string>{"over.tdb"});

  // Each save renames a new file over the old one, so 0640 lasts only if the save carries the old
  // mode across. The mask drops the file-type bits that st_mode also holds.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(sqlite_storage, saving_through_a_symlink_keeps_the_link) {
  std::string real = file("real.tdb"), link = file("link.tdb");
  save_ok(bare_database(), real);
  // The target is relative, so it resolves against the link's own directory, whatever the working
  // directory of the tests is.
  ASSERT_EQ(::symlink("real.tdb", link.c_str()), 0);
  save_ok(sample_database(), link);
  struct stat st {};
  // lstat describes the link itself; stat would follow it and describe real.tdb.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  expect_same_database(load_ok(real), sample_database());
}

TEST_F(sqlite_storage, never_replaces_a_file_that_is_not_ours) {
  std::string binary = file("program.exe");
  write_file(binary, "MZ\x90\x00 not a database");
  std::string foreign = file("other.sqlite");
  tamper(foreign, "CREATE TABLE t (x); INSERT INTO t VALUES (1);", false);
  std::string foreign_before = read_file(foreign);

  for (const std::string &path : {binary, foreign}) {
    std::string before = read_file(path), error;
    EXPECT_FALSE(save_sqlite(sample_database(), path, error));
    // With a start position of 0, rfind can match only at the beginning, so this asks that the
    // message start with the path.
    EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
    EXPECT_EQ(read_file(path), before);
  }
  EXPECT_EQ(listing(), (std::vector<std::string>{"other.sqlite", "program.exe"}));
}

// Every step a save goes through, from the new file's creation to the rename.
const char *const save_steps[] = {"open", "segments", "items", "functions", "xrefs", "commit", "rename"};

TEST_F(sqlite_storage, a_save_failing_at_any_step_leaves_the_previous_file) {
  // Static, so that the hook can read it without a capture. While it is null the hook lets every
  // step pass, which the first save below needs; after that, returning false fails the named step.
  static const char *failing_step = nullptr;
  set_sqlite_fault_hook([](const char *step) { return !failing_step || std::strcmp(step, failing_step) != 0; });
  std::string path = file("kept.tdb");
  save_ok(bare_database(), path);
  std::string before = read_file(path);
  for (const char *step : save_steps) {
    SCOPED_TRACE(step);
    failing_step = step;
    std::string error;
    EXPECT_FALSE(save_sqlite(sample_database(), path, error));
    EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
    // The message must name the step that failed, which also shows that the save got as far as
    // this step and did not fail earlier for another reason.
    EXPECT_NE(error.find(step), std::string::npos) << error;
    EXPECT_EQ(read_file(path), before);
    EXPECT_EQ(listing(), std::vector<std::string>{"kept.tdb"});

    // With nothing there before, nothing is there after.
    EXPECT_FALSE(save_sqlite(sample_database(), file("new.tdb"), error));
    EXPECT_EQ(listing(), std::vector<std::string>{"kept.tdb"});
  }
  expect_same_database(load_ok(path), bare_database());
}

TEST_F(sqlite_storage, a_save_killed_at_any_step_leaves_the_previous_file) {
  // The default death-test style forks without re-running the test, so the
  // child saves over this test's file.
  static const char *dying_step;
  std::string path = file("killed.tdb");
  save_ok(bare_database(), path);
  std::string before = read_file(path);
  for (const char *step : save_steps) {
    SCOPED_TRACE(step);
    dying_step = step;
    // The hook is installed in the forked child only, so the parent's own saves and loads are not
    // killed. If a step were never reached, the child would finish the save without dying and the
    // check would fail.
    EXPECT_EXIT(
        {
          set_sqlite_fault_hook([](const char *s) {
            // SIGKILL cannot be caught, so no destructor or error path of the save runs, unlike in
            // the test above where the hook returns false.
            if (std::strcmp(s, dying_step) == 0) ::kill(::getpid(), SIGKILL);
            return true;
          });
          std::string error;
          save_sqlite(sample_database(), path, error);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EQ(read_file(path), before);
    expect_same_database(load_ok(path), bare_database());
  }
  // A killed save leaves its unfinished file; once it is old enough that no
  // writer can still be about to lock it, the next save clears it away.
  EXPECT_GT(listing().size(), 1u);
  // Only the leftovers are aged, by an hour; the database itself keeps its time.
  for (const std::string &name : listing())
    if (name != "killed.tdb") testing::age_file(file(name), 3600);
  save_ok(sample_database(), path);
  EXPECT_EQ(listing(), std::vector<std::string>{"killed.tdb"});
}

// Enough items and segment parts that a save shares its work among threads.
database large_database() {
  database_builder b = testing::sample_builder();
  std::vector<uint8_t> code(300000);
  // i * 7 alone repeats every 256 bytes, which would make all blocks of 4096 bytes equal. Adding i
  // / 4096 sets them apart: byte 0 is 0, while byte 4096 is 28672 + 1, which is 1 in eight bits.
  for (size_t i = 0; i < code.size(); ++i) code[i] = static_cast<uint8_t>(i * 7 + i / 4096);
  b.add_segment({".big", 0x50000000, code, true});
  // One item for each byte of the segment, with kinds in the pattern data, code, code: offsets 0
  // and 3 are data, 1, 2, 4 and 5 are code.
  for (uint32_t i = 0; i < code.size(); ++i) b.add_item(0x50000000 + i, 1, i % 3 ? flag_code : flag_data);
  return testing::build(b);
}

TEST_F(sqlite_storage, a_save_whose_threads_cannot_start_writes_the_same_file) {
  // Set before the reference save, so that the reference and the saves compared with it are made
  // with the same part size.
  set_sqlite_part_size(4096);
  const database d = large_database();
  std::string reference = file("reference.tdb");
  save_ok(d, reference);
  const std::string expected = read_file(reference);
  struct failing {
    const char *name;
    bool (*fails)(unsigned start);
  };
  // Static so that the starter needs no capture for it, and atomic so that the count holds
  // whichever thread asks for a start.
  static std::atomic<unsigned> starts;
  for (const failing &f : std::initializer_list<failing>{
           {"the first", [](unsigned n) { return n == 1; }},
           {"the fourth", [](unsigned n) { return n == 4; }},
           {"every other", [](unsigned n) { return n % 2 == 0; }},
           {"all", [](unsigned) { return true; }},
       }) {
    SCOPED_TRACE(f.name);
    starts = 0;
    thread_starter previous = set_thread_starter([fails = f.fails](std::function<void()> work) {
      // The count is raised before the test, so starts are numbered from 1. The exception is the
      // one std::thread's constructor throws when the system has no room for another thread.
      if (fails(++starts)) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      return std::thread(std::move(work));
    });
    std::string path = file("threads.tdb");
    save_ok(d, path);
    // Put back before the checks, so that the load below does not run with the failing starter.
    set_thread_starter(std::move(previous));
    // Without at least four starts the case "the fourth" would never have failed one, and would
    // pass without testing anything.
    EXPECT_GT(starts, 4u);
    EXPECT_EQ(read_file(path), expected);
    expect_same_database(load_ok(path), d);
  }
}

// A save begun before a run, the run's changes made meanwhile: the file is
// the one a save after the run writes, whatever the run changed.
TEST_F(sqlite_storage, a_save_begun_ahead_of_a_run_writes_what_a_save_after_it_would) {
  set_sqlite_part_size(4096);
  struct run {
    const char *name;
    void (*changes)(database &);
  };
  for (const run &r : std::initializer_list<run>{
           {"nothing", [](database &) {}},
           {"comments written, replaced and removed",
            [](database &d) {
              // The text holds quotes and angle brackets, as in <"run 0"> for the first entry.
              for (size_t i = 0; i < d.meta.size(); ++i) d.meta[i].comment = "<\"run " + std::to_string(i) + "\">";
              d.meta.front().repeatable_comment = "kept";
              // Comes after the loop, so the last entry ends without a comment whatever it had
              // before.
              d.meta.back().comment.reset();
            }},
           {"the screen moved", [](database &d) { d.screen_ea = d.areas.back().start_ea; }},
           {"the screen left", [](database &d) { d.screen_ea.reset(); }},
       }) {
    SCOPED_TRACE(r.name);
    database d = large_database();
    // Starts on the first area, so that moving to the last one and leaving the screen are both
    // real changes to a value the save may already have seen.
    d.screen_ea = d.areas.front().start_ea;
    const std::string path = file("ahead.tdb");
    save_ok(bare_database(), path);
    std::string error;
    {
      // The changes fall between the constructor, which begins the save, and finish, which must
      // take them in. The inner block ends the object before the reference is saved.
      sqlite_save_ahead saving(d, path);
      r.changes(d);
      ASSERT_TRUE(saving.finish(error)) << error;
    }
    const std::string reference = file("after.tdb");
    save_ok(d, reference);
    EXPECT_EQ(read_file(path), read_file(reference));
    // Removed so that the listing shows only what the save begun ahead left behind.
    std::filesystem::remove(reference);
    EXPECT_EQ(listing(), std::vector<std::string>{"ahead.tdb"});
  }
}

TEST_F(sqlite_storage, a_save_begun_ahead_and_never_finished_leaves_the_previous_file) {
  const std::string path = file("kept.tdb");
  save_ok(bare_database(), path);
  const std::string before = read_file(path);
  const database d = large_database();
  { sqlite_save_ahead saving(d, path); }
  // The object is already gone here, destroyed without a call to finish, so whatever it began must
  // have been dropped.
  EXPECT_EQ(read_file(path), before);
  EXPECT_EQ(listing(), std::vector<std::string>{"kept.tdb"});
}

TEST_F(sqlite_storage, a_save_begun_ahead_fails_at_any_step_as_a_save_does) {
  static const char *failing_step = nullptr;
  set_sqlite_fault_hook([](const char *step) { return !failing_step || std::strcmp(step, failing_step) != 0; });
  set_sqlite_part_size(4096);
  const std::string path = file("kept.tdb");
  save_ok(bare_database(), path);
  const std::string before = read_file(path);
  const database d = large_database();
  for (const char *step : save_steps) {
    SCOPED_TRACE(step);
    failing_step = step;
    std::string error;
    sqlite_save_ahead saving(d, path);
    // The constructor takes no error string, so a step that fails early, while the save is still
    // running ahead, has to be reported here.
    EXPECT_FALSE(saving.finish(error));
    EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(step), std::string::npos) << error;
    EXPECT_EQ(read_file(path), before);
    EXPECT_EQ(listing(), std::vector<std::string>{"kept.tdb"});
  }
}

TEST_F(sqlite_storage, a_save_begun_ahead_without_a_thread_writes_the_same_file) {
  const database d = large_database();
  const std::string reference = file("reference.tdb");
  save_ok(d, reference);
  // The return type is spelled out because the body only throws, and would otherwise be deduced as
  // void.
  thread_starter previous = set_thread_starter([](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  const std::string path = file("ahead.tdb");
  std::string error;
  // Kept outside the block so that the starter is put back before ASSERT_TRUE, which leaves the
  // test at once when it fails.
  bool saved = false;
  {
    sqlite_save_ahead saving(d, path);
    saved = saving.finish(error);
  }
  set_thread_starter(std::move(previous));
  ASSERT_TRUE(saved) << error;
  EXPECT_EQ(read_file(path), read_file(reference));
}

#ifndef __SANITIZE_ADDRESS__
// The sanitizer reserves terabytes of shadow memory: no address-space limit
// can be set under it.
TEST_F(sqlite_storage, a_save_short_of_memory_fails_in_one_line_and_leaves_nothing) {
  set_sqlite_part_size(4096);
  // Built before the forks, so each child has it in memory already and its cost is part of what
  // the process holds, not of the margin.
  const database d = large_database();
  // Room beyond what the process holds already: from none (not even a
  // thread's stack) to enough for the save.
  const uint64_t margins_mib[] = {0, 1, 2, 4, 8, 16, 32, 64, 256};
  int ran_out = 0, saved = 0;
  for (uint64_t margin : margins_mib) {
    SCOPED_TRACE(margin);
    const std::string path = file("pressure.tdb");
    // The limit is set in a child, so each margin starts from the same parent and the parent can
    // still load and compare without a limit.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::ifstream status("/proc/self/status");
      uint64_t in_use_kib = 0;
      // The line reads like "VmSize: 204800 kB". substr(7) drops the label, and stoull skips the
      // blanks and stops at the unit.
      for (std::string line; std::getline(status, line);)
        if (line.rfind("VmSize:", 0) == 0) in_use_kib = std::stoull(line.substr(7));
      rlimit limit{};
      ::getrlimit(RLIMIT_AS, &limit);
      // Both terms become bytes: 204800 KiB and a margin of 2 MiB give 209715200 + 2097152 =
      // 211812352. Only the soft limit is changed.
      limit.rlim_cur = (in_use_kib << 10) + (margin << 20);
      if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(10);
      std::string error;
      // _exit ends the child without running the exit handlers it shares with the test program.
      // Status 0 means saved and 3 means a one-line message that memory ran out.
      if (save_sqlite(d, path, error)) ::_exit(0);
      const bool one_line = error.rfind(path + ": ", 0) == 0 && error.find('\n') == std::string::npos;
      if (one_line && error.find("out of memory") != std::string::npos) ::_exit(3);
      std::fprintf(stderr, "%s\n", error.c_str());
      ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that aborts, for instance on an uncaught std::bad_alloc, ends by a signal and is
    // caught here.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    ASSERT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3)
        << WEXITSTATUS(status) << " (10: no limit; 4: another failure)";
    if (WEXITSTATUS(status) == 0) {
      ++saved;
      expect_same_database(load_ok(path), d);
      EXPECT_EQ(listing(), std::vector<std::string>{"pressure.tdb"});
      std::filesystem::remove(path);
    } else {
      ++ran_out;
      // The streamed part is evaluated only when the check fails, and then the listing has a first
      // name to show.
      EXPECT_TRUE(listing().empty()) << listing().front();
    }
  }
  // The table spans both ends.
  EXPECT_GT(ran_out, 0);
  EXPECT_GT(saved, 0);
}
#endif

TEST_F(sqlite_storage, a_read_only_directory_fails_cleanly) {
  std::string path = file("ro.tdb");
  save_ok(bare_database(), path);
  // Without write permission on the directory no new file can be made in it. Root is not held to
  // that, hence the save runs through unprivileged.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0555), 0);
  std::string error = testing::unprivileged([&] {
    // A save that succeeds returns "saved", which holds none of the expected text, so the checks
    // below fail and show it.
    std::string why;
    return save_sqlite(sample_database(), path, why) ? std::string("saved") : why;
  });
  ::chmod(dir_.path().c_str(), 0755);
  EXPECT_NE(error.find("cannot create a temporary file"), std::string::npos) << error;
  EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
  expect_same_database(load_ok(path), bare_database());
}

}  // namespace
}  // namespace tessarin::storage
