// Where a binary's project file goes when no --db names one: the per-user
// store, named by the binary's SHA-256, nothing beside the binary; `where`;
// another binary's project file named with --db; a binary on standard
// input; Ctrl-C before anything is saved.
#include <gtest/gtest.h>

#include <signal.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "common/file_digest.h"
#include "app/interrupt_exit.h"
#include "storage/file_lock.h"
#include "tests/support/process.h"

namespace tessarin::testing {
namespace {

const std::string sample_binary = TESSARIN_SAMPLE_BINARY;

std::string sample_json() { return source_dir() + "/samples/sample.json"; }

std::vector<std::string> scratch_entries(const std::string &dir) {
  std::vector<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Sets an environment variable for the test's children; unset again after.
class environment {
 public:
  environment(const char *name, const std::string &value) : name_(name) {
    if (const char *old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~environment() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char *name_;
  std::optional<std::string> old_;
};

class store : public ::testing::Test {
 protected:
  store() : dir_("store") {
    std::filesystem::create_directory(samples());
    write_file(binary(), read_file(sample_binary));
    ::chmod(binary().c_str(), 0755);
    std::string error;
    sha256_ = *sha256_file(binary(), error);
  }
  std::string samples() const { return dir_.file("samples"); }
  std::string binary() const { return samples() + "/notes"; }
  process_result tessarin(std::vector<std::string> args, const std::string &stdin_file = "/dev/null",
                          bool unprivileged = false) {
    args.insert(args.begin(), TESSARIN_EXE);
    return run_process(args, stdin_file, "", unprivileged);
  }
  // The sample database with one function named at length, so that its
  // listing is longer than a pipe holds.
  std::string db() const { return dir_.file("long.json"); }
  void json_database_with_a_long_name() {
    std::string text = read_file(sample_json());
    const std::string name = "\"name\": \"";
    const size_t at = text.find(name, text.find("\"functions\""));
    ASSERT_NE(at, std::string::npos);
    text.insert(at + name.size(), std::string(200000, 'n'));
    write_file(db(), text);
  }
  scratch_dir dir_;
  std::string sha256_;
};

TEST_F(store, project_files_go_to_the_store_and_nothing_beside_the_binary) {
  // TESSARIN_HOME first, then XDG's data directory (an absolute one), then HOME's.
  struct {
    const char *label;
    std::string tessarin_home, xdg_data_home, home, store;
  } cases[] = {
      {"TESSARIN_HOME", dir_.file("own"), dir_.file("xdg"), dir_.file("home"), dir_.file("own")},
      {"XDG_DATA_HOME", "", dir_.file("xdg"), dir_.file("home"), dir_.file("xdg") + "/tessarin"},
      {"relative XDG_DATA_HOME", "", "xdg", dir_.file("home"), dir_.file("home") + "/.local/share/tessarin"},
      {"HOME", "", "", dir_.file("home"), dir_.file("home") + "/.local/share/tessarin"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    environment own("TESSARIN_HOME", c.tessarin_home), xdg("XDG_DATA_HOME", c.xdg_data_home), home("HOME", c.home);
    const std::string project = c.store + "/" + sha256_ + ".tdb";
    process_result where = tessarin({"where", binary()});
    ASSERT_EQ(where.exit_status, 0) << where.err;
    EXPECT_EQ(where.out, project + "\n");
    EXPECT_EQ(where.err, project + ": not made yet; `tessarin " + binary() + "` makes it\n");

    process_result first = tessarin({binary(), "--yes"});
    ASSERT_EQ(first.exit_status, 0) << first.err;
    EXPECT_NE(first.out.find("Note saved."), std::string::npos) << first.out;
    EXPECT_TRUE(file_exists(project));
    EXPECT_EQ(std::filesystem::status(c.store).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    EXPECT_EQ(tessarin({"where", binary()}).err, "");

    // The second run finds the file and has nothing to do: one line says so.
    process_result second = tessarin({binary(), "--yes"});
    ASSERT_EQ(second.exit_status, 0) << second.err;
    EXPECT_EQ(second.out, first.out);
    EXPECT_EQ(second.err, "tessarin: nothing to do: 6 functions commented already, in " + project + "\n");
    process_result exported = tessarin({"export", binary(), "--format", "csv"});
    EXPECT_NE(exported.out.find("Note saved."), std::string::npos) << exported.err;
    EXPECT_EQ(std::filesystem::remove_all(c.store) > 0, true);
  }
  EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"home", "samples", "xdg"}));
  EXPECT_EQ(scratch_entries(samples()), std::vector<std::string>{"notes"});
}

TEST_F(store, a_binary_in_a_directory_the_user_cannot_write_is_analysed_all_the_same) {
  environment own("TESSARIN_HOME", dir_.file("own"));
  ASSERT_EQ(::chmod(samples().c_str(), 0555), 0);
  process_result r = tessarin({binary(), "--yes"}, "/dev/null", true);
  ::chmod(samples().c_str(), 0755);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("Note saved."), std::string::npos);
  EXPECT_EQ(scratch_entries(samples()), std::vector<std::string>{"notes"});
  EXPECT_TRUE(file_exists(dir_.file("own") + "/" + sha256_ + ".tdb"));
}

TEST_F(store, a_changed_binary_gets_a_project_file_of_its_own) {
  environment own("TESSARIN_HOME", dir_.file("own"));
  ASSERT_EQ(tessarin({"analyze", binary()}).exit_status, 0);
  const std::string first = tessarin({"where", binary()}).out;
  write_file(binary(), read_file(sample_binary) + "changed");
  process_result r = tessarin({binary(), "--yes"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.err.find("Comments generated: 6\n"), std::string::npos) << r.err;
  const std::string second = tessarin({"where", binary()}).out;
  EXPECT_NE(first, second);
  EXPECT_TRUE(file_exists(first.substr(0, first.size() - 1)));
  EXPECT_TRUE(file_exists(second.substr(0, second.size() - 1)));
}

// Without the store's record of the binary's path (a copy elsewhere, a record
// lost) the run begins the analysis while it reads the digest, then finds the
// project file by that digest: the file is reused as it is, the analysis
// dropped; and a copy with no project file of its own is analysed at once.
TEST_F(store, a_binary_without_a_record_finds_its_project_file_by_its_digest) {
  environment own("TESSARIN_HOME", dir_.file("own"));
  const std::string project = dir_.file("own") + "/" + sha256_ + ".tdb";
  process_result first = tessarin({binary(), "--yes"});
  ASSERT_EQ(first.exit_status, 0) << first.err;
  const std::string saved = read_file(project);
  const std::string copy = samples() + "/copy";
  write_file(copy, read_file(binary()));
  for (const std::string &path : {binary(), copy}) {
    SCOPED_TRACE(path);
    std::filesystem::remove_all(dir_.file("own") + "/paths");
    process_result again = tessarin({path, "--yes"});
    ASSERT_EQ(again.exit_status, 0) << again.err;
    EXPECT_EQ(again.err, "tessarin: nothing to do: 6 functions commented already, in " + project + "\n");
    EXPECT_EQ(read_file(project), saved);
  }
  write_file(copy, read_file(binary()) + "changed");
  process_result other = tessarin({copy, "--yes"});
  ASSERT_EQ(other.exit_status, 0) << other.err;
  EXPECT_NE(other.err.find("Comments generated: 6\n"), std::string::npos) << other.err;
  EXPECT_EQ(read_file(project), saved);
}

TEST_F(store, an_old_project_file_beside_the_binary_is_still_the_one_used) {
  environment own("TESSARIN_HOME", dir_.file("own"));
  const std::string beside = binary() + ".tdb";
  ASSERT_EQ(tessarin({"analyze", binary(), "-o", beside}).exit_status, 0);
  process_result r = tessarin({"run", binary(), "--yes"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(tessarin({"where", binary()}).out, beside + "\n");
  EXPECT_NE(tessarin({"export", beside, "--format", "csv"}).out.find("Note saved."), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir_.file("own") + "/" + sha256_ + ".tdb"));
}

TEST_F(store, another_binarys_project_file_is_refused_unless_forced) {
  environment own("TESSARIN_HOME", dir_.file("own"));
  const std::string other = samples() + "/other", project = dir_.file("other.tdb");
  write_file(other, read_file(sample_binary) + "other");
  ASSERT_EQ(tessarin({"analyze", other, "-o", project}).exit_status, 0);
  const std::string made = read_file(project);
  std::string error;
  const std::string other_sha = *sha256_file(other, error);

  for (std::vector<std::string> args : {std::vector<std::string>{"show", binary(), "--yes", "--db", project},
                                        {"run", binary(), "--yes", "--db", project},
                                        {"analyze", binary(), "-o", project}}) {
    SCOPED_TRACE(args[0]);
    process_result r = tessarin(args);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, "tessarin: " + project + ": the project file of other (SHA-256 " + other_sha.substr(0, 16) +
                         "...), not of " + binary() + "; --force replaces it\n");
    EXPECT_EQ(read_file(project), made);
  }
  process_result exported = tessarin({"export", binary(), "--db", project, "--format", "csv"});
  EXPECT_EQ(exported.exit_status, 2);
  EXPECT_EQ(exported.err, "tessarin: " + project + ": the project file of other (SHA-256 " +
                              other_sha.substr(0, 16) + "...), not of " + binary() + "\n");

  process_result forced = tessarin({"show", binary(), "--yes", "--db", project, "--force"});
  ASSERT_EQ(forced.exit_status, 0) << forced.err;
  EXPECT_NE(tessarin({"export", binary(), "--db", project, "--format", "csv"}).out.find("," + sha256_ + "\r\n"),
            std::string::npos);

  // A file of the same name that has changed since is an older copy.
  write_file(binary(), read_file(sample_binary) + "changed");
  process_result older = tessarin({"export", binary(), "--db", project, "--format", "csv"});
  EXPECT_EQ(older.exit_status, 2);
  EXPECT_NE(older.err.find(": made from an older copy of " + binary()), std::string::npos) << older.err;
}

TEST_F(store, a_binary_on_standard_input_is_analysed_into_the_store) {
  environment own("TESSARIN_HOME", dir_.file("own"));
  process_result r = tessarin({"-", "--yes"}, binary());
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("<\"notes: cannot open the note file\", \"Note saved.\", \"notes.txt\">"), std::string::npos)
      << r.out;
  EXPECT_TRUE(file_exists(dir_.file("own") + "/" + sha256_ + ".tdb"));
  // The same bytes by name find the same file; an export reads them piped.
  EXPECT_NE(tessarin({binary(), "--yes"}).err.find("nothing to do"), std::string::npos);
  EXPECT_NE(tessarin({"export", "-", "--format", "csv"}, binary()).out.find(",stdin,"), std::string::npos);
  process_result text = tessarin({"-", "--yes"}, sample_json());
  EXPECT_EQ(text.exit_status, 2);
  EXPECT_EQ(text.err, "tessarin: standard input: holds a database, not a binary; name the database's file instead\n");
}

// Ctrl-C while it waits for the lock: nothing to save, a line, 130, and the
// lock file, another's, left to its holder.
TEST_F(store, ctrl_c_before_the_run_saves_nothing_and_exits_130) {
  environment own("TESSARIN_HOME", dir_.file("own"));
  const std::string project = dir_.file("own") + "/" + sha256_ + ".tdb";
  std::filesystem::create_directories(dir_.file("own"));
  std::string error;
  auto held = storage::file_lock::take(project, false, nullptr, error);
  ASSERT_TRUE(held) << error;
  running_process run({TESSARIN_EXE, binary(), "--yes"});
  ASSERT_TRUE(run.wait_for_err("waiting for PID")) << run.finish().err;
  ASSERT_EQ(::kill(run.pid(), SIGINT), 0);
  process_result r = run.finish();
  EXPECT_EQ(r.exit_status, 130);
  EXPECT_EQ(split_lines(r.err).back(), "tessarin: interrupted; nothing saved");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(file_exists(project));
  EXPECT_TRUE(file_exists(project + ".lock"));
}

// Ctrl-C while the listing waits on a full pipe (piped into `tail`, say):
// the comments are saved by then, and the line says where.
TEST_F(store, ctrl_c_during_the_listing_says_where_the_comments_are) {
  json_database_with_a_long_name();
  const std::string before = read_file(db());
  const std::string fifo = dir_.file("listing");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Held open for reading and never read: the listing fills the pipe and waits.
  const int held = ::open(fifo.c_str(), O_RDWR);
  ASSERT_GE(held, 0);
  running_process run({TESSARIN_EXE, "show", db(), "--yes", "--all", "--format", "tsv"}, "/dev/null", fifo);
  int queued = 0;
  for (int tries = 0; tries < 2000 && queued < 65536; ++tries) {
    ::usleep(5000);
    ASSERT_EQ(::ioctl(held, FIONREAD, &queued), 0);
  }
  ASSERT_GE(queued, 65536) << "the listing did not fill the pipe";
  ASSERT_EQ(::kill(run.pid(), SIGINT), 0);
  process_result r = run.finish();
  ::close(held);
  EXPECT_EQ(r.exit_status, 130);
  EXPECT_EQ(split_lines(r.err).back(), "tessarin: interrupted; the comments are saved in " + db()) << r.err;
  EXPECT_NE(read_file(db()), before) << "the comments were not saved";
}

// The exit itself, in a child: the line, the status, and the lock file this
// process made removed.
TEST(interrupt_exit, ends_with_the_line_removes_the_file_and_exits_130) {
  scratch_dir dir("interrupt");
  const std::string lock = dir.file("x.tdb.lock");
  write_file(lock, "1\n");
  const std::string err = dir.file("err");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FILE *to = std::freopen(err.c_str(), "w", stderr);
    if (!to) ::_exit(99);
    app::interrupt_exit armed("interrupted; nothing saved");
    armed.remove_on_exit(lock);
    ::raise(SIGINT);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), app::exit_interrupted);
  EXPECT_EQ(read_file(err), "tessarin: interrupted; nothing saved\n");
  EXPECT_FALSE(file_exists(lock));

  // Disarmed, Ctrl-C does what it did before: here, ends the process by the signal.
  const pid_t second = ::fork();
  ASSERT_GE(second, 0);
  if (second == 0) {
    {
      app::interrupt_exit armed("interrupted; nothing saved");
    }
    ::raise(SIGINT);
    ::_exit(0);
  }
  ASSERT_EQ(::waitpid(second, &status, 0), second);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
}

}  // namespace
}  // namespace tessarin::testing
