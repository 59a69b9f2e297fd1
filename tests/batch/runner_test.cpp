// The runner's isolation, with workers that misbehave on purpose, and the
// pieces under it: the walk, shards, the worker's wire format.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "batch/runner.h"
#include "batch/walk.h"
#include "batch/wire.h"
#include "tests/support/corpus_calls.h"
#include "tests/support/process.h"
#include "tests/support/files.h"
#include "tests/support/scratch_dir.h"

namespace tessarin::batch {
namespace {

using testing::scratch_dir;
using testing::write_file;
using testing::binary_of;
using testing::must;
using testing::open_reader;
using testing::open_writer;
using testing::totals_of;

// Keeps each result under its file's full path, so a test looks one up with dir.file(name). The
// path is read from r.file while the batch runs; afterwards the tests use only the other fields of
// the copy. Looking up with [] adds a default result for a path that was never reported, so a
// check on a missing file compares against defaults instead of stopping.
class collect final : public batch_observer {
 public:
  void begin(size_t, uint64_t) override {}
  void file_done(const file_result &r) override { results[r.file->path] = r; }
  void end() override {}
  std::map<std::string, file_result> results;
};

// Six files give one analysed (good), one met again (good_copy) and four refused (crash, hang,
// throw, refuse). Each of the four takes a different way out of the worker, and each must leave a
// reason of its own without touching the other results.
TEST(runner, a_worker_that_crashes_hangs_or_throws_costs_only_its_file) {
  scratch_dir dir("runner");
  std::vector<candidate> files;
  for (const char *name : {"crash", "hang", "throw", "good", "good_copy", "refuse"}) {
    // Every file differs but the copy.
    write_file(dir.file(name), std::string(name).starts_with("good") ? "good" : name);
    files.push_back({dir.file(name), name, 4, {}});
  }
  batch_options options;
  options.jobs = 3;
  // The text "exceeded 1 s" and the lower bound of 1000 ms checked below both come from this
  // value, so they have to change together.
  options.file_timeout = std::chrono::seconds(1);
  // Runs in a worker process, which is why it may raise a fatal signal without ending the test.
  // Returning nullopt with a reason set is the orderly way to refuse a file.
  analyse_fn analyse = [](const candidate &file, std::string &reason) -> std::optional<corpus::binary_row> {
    if (file.relative == "crash") {
      ::signal(SIGSEGV, SIG_DFL);  // the sanitizers' handler would turn it into an exit
      ::raise(SIGSEGV);
    }
    // Thirty seconds is well past both the limit of 1 s and the 10 s allowed for the whole batch,
    // so a limit that did not cut the sleep short would show in the elapsed time.
    if (file.relative == "hang") std::this_thread::sleep_for(std::chrono::seconds(30));
    if (file.relative == "throw") throw std::runtime_error("thrown in the worker");
    if (file.relative == "refuse") {
      reason = "not an ELF or PE file";
      return std::nullopt;
    }
    corpus::binary_row row;
    row.format = "ELF64";
    row.functions.push_back({0x1000, "main", 16, std::string("<\"hello\">"), {}});
    return row;
  };
  collect seen;
  auto started = std::chrono::steady_clock::now();
  batch_summary summary;
  {
    // The inner block closes the writer before the same corpus is opened for reading below.
    auto out = open_writer(dir.file("c.db"));
    must ok;
    summary = ok(run_batch(files, *out, options, analyse, seen, ok.error));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << "the hang was not cut short";
  EXPECT_EQ(summary.analysed, 1u);
  // The copy met in this very batch: not "already in the corpus".
  EXPECT_EQ(summary.known, 0u);
  EXPECT_EQ(summary.again, 1u);
  EXPECT_EQ(summary.refused, 4u);
  // rfind from position 0 can match only at the start, so a result of 0 means the reason begins
  // with this text. What follows the signal number is left unchecked and printed on failure.
  EXPECT_EQ(seen.results[dir.file("crash")].reason.rfind("killed by signal 11", 0), 0u)
      << seen.results[dir.file("crash")].reason;
  EXPECT_EQ(seen.results[dir.file("hang")].reason, "exceeded 1 s");
  EXPECT_GE(seen.results[dir.file("hang")].ms, 1000u) << "the time beside it is the time the limit measured";
  EXPECT_EQ(seen.results[dir.file("throw")].reason, "thrown in the worker");
  EXPECT_EQ(seen.results[dir.file("refuse")].reason, "not an ELF or PE file");

  auto in = open_reader(dir.file("c.db"));
  corpus::totals t = totals_of(*in);
  // Refused files are stored as binaries too: the four refused and "good" make five, and good_copy
  // adds only a path.
  EXPECT_EQ(t.binaries, 5u);
  EXPECT_EQ(t.paths, 6u);  // the copy is a second path of one binary
  EXPECT_EQ(t.refused, 4u);
  auto good = binary_of(*in, dir.file("good_copy"));
  ASSERT_TRUE(good);
  ASSERT_EQ(good->functions.size(), 1u);
  // The quotes and angle brackets must come through the worker's reply and the corpus unchanged.
  EXPECT_EQ(good->functions[0].comment, "<\"hello\">");
}

// Two pairs of entries, each pair sharing its last two numbers (1, 42 and 1, 7), stand for two
// files with two paths each. The first pair can be read, the second was never written, so both a
// good result and a failure must pass from the first path to the second.
TEST(runner, paths_of_one_file_are_hashed_once_and_recorded_together) {
  scratch_dir dir("runner-links");
  write_file(dir.file("lib.so.1"), "lib");
  // The other paths are never opened: the walk found them to be the same
  // file as the first (links), so they share its fate.
  std::vector<candidate> files = {{dir.file("lib.so"), "lib.so", 3, {}, 1, 42},
                                  {dir.file("lib.so.1"), "lib.so.1", 3, {}, 1, 42},
                                  {dir.file("gone"), "gone", 3, {}, 1, 7},
                                  {dir.file("gone.so"), "gone.so", 3, {}, 1, 7}};
  // After these two assignments the first entry names lib.so.1, which exists, and the second names
  // lib.so, which was never written. Had the batch opened the second path itself, lib.so would
  // come back unreadable.
  files[0].path = dir.file("lib.so.1");  // the first found of the file's paths is the one read
  files[1].path = dir.file("lib.so");
  analyse_fn analyse = [](const candidate &, std::string &) -> std::optional<corpus::binary_row> {
    corpus::binary_row row;
    row.functions.push_back({0x1000, "main", 16, std::nullopt, {}});
    return row;
  };
  collect seen;
  batch_summary summary;
  {
    auto out = open_writer(dir.file("c.db"));
    must ok;
    summary = ok(run_batch(files, *out, {}, analyse, seen, ok.error));
  }
  EXPECT_EQ(summary.analysed, 1u);
  EXPECT_EQ(summary.known, 0u);
  // The four entries divide into one analysed, one met again and two unreadable. A path met again
  // has the kind outcome::known with its again flag set, yet it counts under summary.again and not
  // under summary.known.
  EXPECT_EQ(summary.again, 1u);
  EXPECT_EQ(summary.unreadable, 2u);
  EXPECT_EQ(seen.results[dir.file("lib.so")].kind, outcome::known);
  EXPECT_TRUE(seen.results[dir.file("lib.so")].again);
  EXPECT_EQ(seen.results[dir.file("lib.so")].sha256, seen.results[dir.file("lib.so.1")].sha256);
  EXPECT_EQ(seen.results[dir.file("gone.so")].kind, outcome::unreadable);
  EXPECT_EQ(seen.results[dir.file("gone.so")].reason, seen.results[dir.file("gone")].reason);
  auto in = open_reader(dir.file("c.db"));
  // The paths that could not be read are in neither total; they are listed through unreadable()
  // instead.
  EXPECT_EQ(totals_of(*in).binaries, 1u);
  EXPECT_EQ(totals_of(*in).paths, 2u);
  auto lib = binary_of(*in, dir.file("lib.so"));
  ASSERT_TRUE(lib);
  EXPECT_EQ(lib->functions.size(), 1u);
  // Both paths of the file that vanished, with the reason the batch met.
  must ok;
  auto unreadable = ok(in->unreadable(ok.error));
  ASSERT_EQ(unreadable.size(), 2u);
  EXPECT_EQ(unreadable[0].path, dir.file("gone"));
  EXPECT_EQ(unreadable[1].path, dir.file("gone.so"));
  EXPECT_EQ(unreadable[1].reason, seen.results[dir.file("gone.so")].reason);
  EXPECT_FALSE(unreadable[1].reason.empty());
}

// A file the walk found regular may be something else by the time it is
// hashed: a FIFO (whose open would wait for a writer) or a device that never
// ends. The worker and the batch read only regular files, so both are
// refused at once, and the batch ends.
TEST(runner, a_file_swapped_for_a_fifo_or_a_device_after_the_walk_is_refused_at_once) {
  scratch_dir dir("runner-swapped");
  // The literal is split after \x7f because E is a hexadecimal digit and would otherwise be taken
  // into the escape.
  for (const char *name : {"fifo.so", "zero.so", "kept.so"}) write_file(dir.file(name), "\x7f" "ELF" + std::string(name));
  // The walk has to come before the swaps below, so that its candidates still describe three
  // regular files when the batch gets to open them.
  walk_result found = walk({dir.path()});
  ASSERT_EQ(found.binaries.size(), 3u);
  std::filesystem::remove(dir.file("fifo.so"));
  ASSERT_EQ(::mkfifo(dir.file("fifo.so").c_str(), 0600), 0);
  std::filesystem::remove(dir.file("zero.so"));
  // Opening through the link reaches a character device, so a check has to look at what the name
  // leads to, and not only at the link.
  std::filesystem::create_symlink("/dev/zero", dir.file("zero.so"));

  analyse_fn analyse = [](const candidate &, std::string &) -> std::optional<corpus::binary_row> {
    return corpus::binary_row{};
  };
  batch_options options;
  options.jobs = 2;
  collect seen;
  auto out = open_writer(dir.file("c.db"));
  must ok;
  batch_summary summary = ok(run_batch(found.binaries, *out, options, analyse, seen, ok.error));
  EXPECT_EQ(summary.analysed, 1u);
  EXPECT_EQ(summary.unreadable, 2u);
  for (const char *name : {"fifo.so", "zero.so"}) {
    SCOPED_TRACE(name);
    const file_result &r = seen.results[dir.file(name)];
    EXPECT_EQ(r.kind, outcome::unreadable);
    EXPECT_EQ(r.reason, "not a regular file");
  }
  EXPECT_EQ(seen.results[dir.file("kept.so")].kind, outcome::analysed);
}

#ifndef __SANITIZE_ADDRESS__
TEST(runner, a_worker_over_its_memory_limit_is_refused_and_the_next_file_gets_a_fresh_one) {
  scratch_dir dir("runner-memory");
  write_file(dir.file("big"), "big");
  write_file(dir.file("small"), "small");
  batch_options options;
  // With a single job both files would go to the same worker if it lived on, so the second file
  // shows whether the worker was replaced.
  options.jobs = 1;
  options.max_memory_mb = 256;
  analyse_fn analyse = [](const candidate &file, std::string &reason) -> std::optional<corpus::binary_row> {
    // A static belongs to the process: it stays true for later files in the same worker and is
    // false again in a fresh one. It is set before the allocation, since nothing after that line
    // runs once the memory is refused.
    static bool ran_out_here = false;
    if (file.relative == "big") {
      ran_out_here = true;
      // 1 GiB, four times the limit of 256 MB, and filled with ones so that the memory is really
      // written to.
      std::vector<char> v(size_t{1} << 30, 1);
    }
    if (ran_out_here) {
      reason = "the worker that ran out of memory took another file";
      return std::nullopt;
    }
    return corpus::binary_row{};
  };
  collect seen;
  auto out = open_writer(dir.file("c.db"));
  // The larger goes first.
  must ok;
  // "small" is listed first, but the sizes 5 and 9 put "big" ahead of it. Without that order
  // "small" would be done before the memory ran out and the test would show nothing.
  ok(run_batch({{dir.file("small"), "small", 5, {}}, {dir.file("big"), "big", 9, {}}}, *out, options, analyse, seen,
               ok.error));
  EXPECT_EQ(seen.results[dir.file("big")].reason, "out of memory");
  EXPECT_EQ(seen.results[dir.file("small")].kind, outcome::analysed) << seen.results[dir.file("small")].reason;
}
#endif

// Which files a worker began, one line each, across processes.
void log_run(const std::string &log, const std::string &name) {
  // O_APPEND puts each write at the current end of the file, so workers of several processes do
  // not overwrite each other's lines. The name and its newline go out in one write for the same
  // reason.
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  std::string line = name + "\n";
  if (fd >= 0) {
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
  }
}

// Counts the lines for each name, so a file begun twice shows as 2 and one never begun has no
// entry. A log that does not exist yet gives an empty map.
std::map<std::string, int> runs(const std::string &log) {
  std::map<std::string, int> out;
  if (!testing::file_exists(log)) return out;
  for (const std::string &line : testing::split_lines(testing::read_file(log))) ++out[line];
  return out;
}

// Four batches over the same corpus, told apart by batch_number. killed_once dies in the first
// batch only, killed_twice in each batch that runs it, and the other two are refused, one by the
// analysis and one by the time limit. The log shows which files were really run, which the results
// alone would not.
TEST(runner, a_worker_killed_from_outside_is_tried_once_more_on_the_next_batch) {
  scratch_dir dir("runner-retry");
  std::vector<candidate> files;
  for (const char *name : {"killed_once", "killed_twice", "refused", "overran"}) {
    write_file(dir.file(name), name);
    files.push_back({dir.file(name), name, 4, {}});
  }
  const std::string log = dir.file("log");
  int batch_number = 0;
  analyse_fn analyse = [&](const candidate &file, std::string &reason) -> std::optional<corpus::binary_row> {
    // Logged before anything else, so that a run ending in SIGKILL or at the time limit still
    // counts.
    log_run(log, file.relative);
    // As the kernel's OOM killer or an operator would.
    if ((file.relative == "killed_once" && batch_number == 1) || file.relative == "killed_twice") ::raise(SIGKILL);
    if (file.relative == "overran") std::this_thread::sleep_for(std::chrono::seconds(30));
    if (file.relative == "refused") {
      reason = "not an ELF or PE file";
      return std::nullopt;
    }
    corpus::binary_row row;
    row.functions.push_back({0x1000, "main", 16, std::nullopt, {}});
    return row;
  };
  batch_options options;
  options.jobs = 4;
  options.file_timeout = std::chrono::seconds(1);
  // Each call is one whole batch with its own observer and its own writer, closed on return so
  // that the corpus can then be read. batch_number goes up before the batch starts, because the
  // analysis compares it with 1.
  auto run = [&](bool retry_refused) {
    ++batch_number;
    options.retry_refused = retry_refused;
    collect seen;
    auto out = open_writer(dir.file("c.db"));
    must ok;
    ok(run_batch(files, *out, options, analyse, seen, ok.error));
    return seen;
  };
  // Reads the reason stored in the corpus, not the one the observer saw. A path without a row
  // gives an empty reason.
  auto reason = [&](const char *name) {
    return binary_of(*open_reader(dir.file("c.db")), dir.file(name)).value_or(corpus::binary_row{}).reason;
  };

  collect first = run(false);
  EXPECT_EQ(first.results[dir.file("killed_once")].reason, "killed by signal 9 (Killed)");
  EXPECT_EQ(first.results[dir.file("overran")].reason, "exceeded 1 s");
  EXPECT_EQ(runs(log), (std::map<std::string, int>{{"killed_once", 1}, {"killed_twice", 1}, {"overran", 1}, {"refused", 1}}));

  // The two killed are tried again; what the analysis or the limit refused is not.
  collect second = run(false);
  // killed_once now meets batch_number 2 and is analysed, taking its count from 1 to 2. refused
  // and overran stay at 1, being known from the first batch.
  EXPECT_EQ(second.results[dir.file("killed_once")].kind, outcome::analysed);
  EXPECT_EQ(second.results[dir.file("refused")].kind, outcome::known);
  EXPECT_EQ(second.results[dir.file("overran")].kind, outcome::known);
  EXPECT_EQ(reason("killed_twice"), "killed by signal 9 (Killed), on a second try too");
  EXPECT_EQ(runs(log), (std::map<std::string, int>{{"killed_once", 2}, {"killed_twice", 2}, {"overran", 1}, {"refused", 1}}));

  // Twice is enough.
  collect third = run(false);
  EXPECT_EQ(third.results[dir.file("killed_twice")].kind, outcome::known);
  EXPECT_EQ(runs(log)["killed_twice"], 2);

  // Unless every refusal is asked for again.
  collect fourth = run(true);
  // killed_twice goes from 2 to 3, overran and refused from 1 to 2. killed_once stays at 2,
  // because it was analysed and is no longer a refusal.
  EXPECT_EQ(runs(log), (std::map<std::string, int>{{"killed_once", 2}, {"killed_twice", 3}, {"overran", 2}, {"refused", 2}}));
  EXPECT_EQ(fourth.results[dir.file("killed_once")].kind, outcome::known);
  EXPECT_EQ(reason("refused"), "not an ELF or PE file");
  corpus::totals t = totals_of(*open_reader(dir.file("c.db")));
  // Four batches still leave one row for each content: killed_once is done and the other three are
  // refusals.
  EXPECT_EQ(t.binaries, 4u);
  EXPECT_EQ(t.done, 1u);
}

TEST(runner, two_batches_into_one_corpus_at_once_analyse_each_file_once) {
  scratch_dir dir("runner-two");
  std::vector<candidate> files;
  for (int i = 0; i < 8; ++i) {
    std::string name = "f" + std::to_string(i);
    write_file(dir.file(name), name);
    // The sizes fall from 100 to 93, so both batches have the same order of work and reach for the
    // same files at the same time.
    files.push_back({dir.file(name), name, static_cast<uint64_t>(100 - i), {}});
  }
  const std::string log = dir.file("log");
  { open_writer(dir.file("c.db")); }
  // The corpus was created and closed just above, before the fork: both children find it in place,
  // and neither inherits an open writer from the parent.
  pid_t batches[2];
  for (pid_t &pid : batches) {
    pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child has to leave by _exit inside this branch; otherwise it would go on round the loop,
    // fork again and then run the parent's checks.
    if (pid == 0) {
      analyse_fn analyse = [&](const candidate &file, std::string &) -> std::optional<corpus::binary_row> {
        log_run(log, file.relative);
        // Keeps each file in work long enough for the other batch to come upon it before its
        // result is stored.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Names of its own: each batch adds names the other has not seen.
        corpus::binary_row row;
        row.functions.push_back({0x1000, "main_of_" + file.relative, 16, std::nullopt, {}});
        return row;
      };
      batch_options options;
      options.jobs = 2;
      collect seen;
      {
        // Opened after the fork, so each process has a writer of its own. The block closes it
        // before _exit, which runs no destructors.
        auto out = open_writer(dir.file("c.db"));
        must ok;
        ok(run_batch(files, *out, options, analyse, seen, ok.error));
      }
      ::_exit(seen.results.size() == files.size() ? 0 : 1);
    }
  }
  // A child exits with 0 only when its observer holds a result for all eight files, including
  // those the other batch analysed.
  for (pid_t pid : batches) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::map<std::string, int> ran = runs(log);
  EXPECT_EQ(ran.size(), files.size());
  for (const auto &[name, n] : ran) EXPECT_EQ(n, 1) << name;
  corpus::totals t = totals_of(*open_reader(dir.file("c.db")));
  EXPECT_EQ(t.binaries, files.size());
  EXPECT_EQ(t.paths, files.size());
  auto in = open_reader(dir.file("c.db"));
  // Both processes added function names to one corpus; each file must still lead to its own name
  // and not to one added by the other.
  for (const candidate &f : files) {
    auto row = binary_of(*in, f.path);
    ASSERT_TRUE(row && row->functions.size() == 1) << f.relative;
    EXPECT_EQ(row->functions[0].name, "main_of_" + f.relative);
  }
}

TEST(walk, finds_binaries_without_leaving_the_roots_or_looping) {
  scratch_dir dir("walk");
  std::filesystem::create_directories(dir.file("root/sub"));
  std::filesystem::create_directories(dir.file("outside"));
  write_file(dir.file("root/a.elf"), "\x7f" "ELF....");
  write_file(dir.file("root/sub/b.exe"), "MZ......");
  write_file(dir.file("root/text"), "hello");
  write_file(dir.file("outside/c.elf"), "\x7f" "ELF....");
  // A link's target is resolved from the directory holding the link, so ".." in root/sub leads
  // back to root and makes a cycle.
  std::filesystem::create_symlink("..", dir.file("root/sub/loop"));
  std::filesystem::create_symlink("../outside", dir.file("root/out"));
  std::filesystem::create_symlink("../outside/c.elf", dir.file("root/c_link"));
  std::filesystem::create_symlink("a.elf", dir.file("root/a_link"));
  ASSERT_EQ(::mkfifo(dir.file("root/fifo").c_str(), 0600), 0);

  walk_result w = walk({dir.file("root")});
  std::vector<std::string> relative;
  for (const candidate &c : w.binaries) relative.push_back(c.relative);
  // The order matters as well as the names: the checks below take index 0 as a.elf, 1 as a_link
  // and 2 as sub/b.exe.
  EXPECT_EQ(relative, (std::vector<std::string>{"a.elf", "a_link", "sub/b.exe"}));
  // A link and its target: one file, so one content.
  EXPECT_NE(w.binaries[0].inode, 0u);
  EXPECT_EQ(w.binaries[0].inode, w.binaries[1].inode);
  EXPECT_EQ(w.binaries[0].device, w.binaries[1].device);
  EXPECT_NE(w.binaries[0].inode, w.binaries[2].inode);
  // The link sub/loop is not among the four.
  EXPECT_EQ(w.other_files, 4u);  // text, fifo, and the two links out of the root
  EXPECT_TRUE(w.missing_roots.empty());
}

TEST(shard, parts_are_disjoint_and_cover_every_file) {
  std::vector<candidate> files;
  for (int i = 0; i < 200; ++i) files.push_back({"/r/" + std::to_string(i), std::to_string(i), 0, {}});
  // Counts how many of the four parts claim each file: 0 at the end would be a file left out, 2 or
  // more a file analysed twice.
  std::vector<int> owners(files.size(), 0);
  for (uint32_t k = 0; k < 4; ++k) {
    size_t mine = 0;
    for (size_t i = 0; i < files.size(); ++i)
      if (in_shard(files[i], {k, 4})) ++owners[i], ++mine;
    // An even split would give 50 files to each part; 20 leaves room for an uneven one.
    EXPECT_GT(mine, 20u) << "part " << k << " is nearly empty";
  }
  for (int n : owners) EXPECT_EQ(n, 1);
}

TEST(shard, parses_its_forms_and_the_cluster_variables) {
  // Static, so that the lambda can reach it without a capture. The pointers it returns point into
  // these strings and hold only until the next case replaces the map.
  static std::map<std::string, std::string> env;
  env_fn lookup = [](const char *name) -> const char * {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  struct row {
    std::string text;
    std::map<std::string, std::string> vars;
    std::optional<std::pair<uint32_t, uint32_t>> expected;
  };
  // Indexes count from 0, so 2/5 is valid and 5/5 is not. With SLURM_ARRAY_TASK_MIN of 1, task 4
  // becomes index 4 - 1 = 3 of 4. JOB_COMPLETION_INDEX comes without a count, so plain "auto"
  // fails with it, while "auto/3" supplies the count and accepts index 1 but not 3.
  const row cases[] = {
      {"2/5", {}, std::pair{2u, 5u}},
      {"5/5", {}, std::nullopt},
      {"0/0", {}, std::nullopt},
      {"1", {}, std::nullopt},
      {"a/b", {}, std::nullopt},
      {"auto", {{"SLURM_ARRAY_TASK_ID", "3"}, {"SLURM_ARRAY_TASK_COUNT", "4"}}, std::pair{3u, 4u}},
      {"auto", {{"SLURM_ARRAY_TASK_ID", "4"}, {"SLURM_ARRAY_TASK_COUNT", "4"}, {"SLURM_ARRAY_TASK_MIN", "1"}},
       std::pair{3u, 4u}},
      {"auto", {}, std::nullopt},
      {"auto", {{"JOB_COMPLETION_INDEX", "1"}}, std::nullopt},
      {"auto/3", {{"JOB_COMPLETION_INDEX", "1"}}, std::pair{1u, 3u}},
      {"auto/3", {{"JOB_COMPLETION_INDEX", "3"}}, std::nullopt},
      {"auto/3", {}, std::nullopt},
  };
  for (const row &c : cases) {
    env = c.vars;
    std::string error;
    auto s = parse_shard(c.text, lookup, error);
    ASSERT_EQ(s.has_value(), c.expected.has_value()) << c.text << ": " << error;
    if (s) {
      EXPECT_EQ(s->index, c.expected->first) << c.text;
      EXPECT_EQ(s->count, c.expected->second) << c.text;
    } else {
      // A refusal has to explain itself, and in a single line.
      EXPECT_FALSE(error.empty());
      EXPECT_EQ(error.find('\n'), std::string::npos);
    }
  }
}

TEST(wire, a_row_round_trips_and_every_cut_is_refused) {
  corpus::binary_row row;
  row.sha256 = std::string(64, 'a');
  row.format = "PE32";
  row.architecture = "x86";
  row.image_base = "0x400000";
  row.source_name = "a.exe";
  row.address_bias = 7;
  // The two functions cover both states of the optional comment, and both a filled and an empty
  // list of strings.
  row.functions.push_back({0x401000, "start", 12, std::nullopt, {"a whole string", "x"}});
  row.functions.push_back({0x401010, "f", 3, std::string("<\"x\">"), {}});
  std::string bytes = encode_row(row);
  auto back = decode_row(bytes);
  ASSERT_TRUE(back);
  // Comparing the bytes of a second encoding checks every field the format carries without needing
  // an equality for rows.
  EXPECT_EQ(encode_row(*back), bytes);
  // Tries every proper prefix, from no bytes at all to all but the last. With the extra byte
  // refused below, the decoder must use up its input exactly.
  for (size_t cut = 0; cut < bytes.size(); ++cut) EXPECT_FALSE(decode_row(bytes.substr(0, cut))) << cut;
  EXPECT_FALSE(decode_row(bytes + "x"));
}

}  // namespace
}  // namespace tessarin::batch
