// Where the program's bytes go: -o targets that are not regular files get
// them as a stream and stay what they are; a write to standard output that
// fails fails the command; an input that is not a regular file is refused
// before anything waits on it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "tests/support/process.h"

namespace tessarin::testing {
namespace {

const std::string sample = source_dir() + "/samples/sample.json";
const std::string sqlite_magic("SQLite format 3\0", 16);

class outputs : public ::testing::Test {
 protected:
  outputs() : dir_("outputs") {
    write_file(db(), read_file(sample));
    write_file(binary(), read_file(TESSARIN_SAMPLE_BINARY));
    chmod(binary().c_str(), 0755);
    if (run_process({TESSARIN_EXE, "analyze", binary(), "-o", binary() + ".tdb"}).exit_status != 0) throw std::runtime_error("analyze failed");
  }
  std::string db() const { return dir_.file("db.json"); }
  std::string binary() const { return dir_.file("notes"); }
  static std::vector<std::string> command(std::vector<std::string> args) {
    args.insert(args.begin(), TESSARIN_EXE);
    return args;
  }
  scratch_dir dir_;
};

// Each command's bytes as it writes them to a regular file, then through a
// FIFO, standard output by name and "-", and a link to /dev/null: the same
// bytes, and none of those targets replaced.
TEST_F(outputs, targets_that_are_not_regular_files_get_the_bytes_as_a_stream) {
  const std::string fifo = dir_.file("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string to_null = dir_.file("null-link");
  ASSERT_EQ(symlink("/dev/null", to_null.c_str()), 0);
  const std::string regular = dir_.file("regular.out");

  const std::vector<std::vector<std::string>> cases = {
      {"export", binary(), "--format", "csv"},
      {"dump", binary()},
      {"run", db(), "--yes", "--break-after", "0"},
      {"run", binary(), "--yes", "--break-after", "0"},
  };
  for (const auto &args : cases) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    auto with_output = [&](const std::string &target) {
      std::vector<std::string> argv = command(args);
      argv.insert(argv.end(), {"-o", target});
      return argv;
    };
    ::unlink(regular.c_str());
    process_result to_file = run_process(with_output(regular));
    ASSERT_EQ(to_file.exit_status, 0) << to_file.err;
    const std::string bytes = read_file(regular);
    ASSERT_FALSE(bytes.empty());
    // A project file is the same database, not necessarily the same bytes.
    auto same = [&](const std::string &got) {
      if (bytes.rfind(sqlite_magic, 0) == 0) return got.rfind(sqlite_magic, 0) == 0 && got.size() == bytes.size();
      return got == bytes;
    };

    for (const std::string &target : {std::string("-"), std::string("/dev/stdout")}) {
      process_result r = run_process(with_output(target));
      EXPECT_EQ(r.exit_status, 0) << target << ": " << r.err;
      EXPECT_TRUE(same(r.out)) << target << ": " << r.out.size() << " bytes, not " << bytes.size();
    }

    std::string through_fifo;
    std::thread reader([&] { through_fifo = read_file(fifo); });
    process_result r = run_process(with_output(fifo));
    reader.join();
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(same(through_fifo)) << through_fifo.size() << " bytes, not " << bytes.size();

    r = run_process(with_output(to_null));
    EXPECT_EQ(r.exit_status, 0) << r.err;
  }
  struct stat st;
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(lstat(to_null.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(read_file(db()), read_file(sample)) << "a run given -o saved in place";
  EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"db.json", "notes", "notes.tdb", "null-link", "pipe",
                                                      "regular.out"}));
}

TEST_F(outputs, a_failed_write_to_standard_output_is_one_line_and_status_2) {
  const std::vector<std::vector<std::string>> cases = {
      {"export", binary(), "--format", "json"},
      {"export", binary(), "--format", "csv", "-o", "-"},
      {"show", binary(), "--yes"},
      {"analyze", binary()},
      {"plugins"},
      {"run", db(), "--yes", "-o", dir_.file("out.json")},  // the message window
      {"--help"},
  };
  for (const auto &args : cases) {
    SCOPED_TRACE(args[0]);
    process_result r = run_process(command(args), "/dev/null", "/dev/full");
    EXPECT_EQ(r.exit_status, 2) << r.err;
    auto lines = split_lines(r.err);
    const std::string last = lines.empty() ? "" : lines.back();
    EXPECT_EQ(last.rfind("tessarin: ", 0), 0u) << r.err;
    EXPECT_NE(last.find(": cannot write"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("tessarin: "), r.err.rfind("tessarin: ")) << "more than one error line: " << r.err;
  }
}

// A FIFO would hold the program up forever, waiting for a writer.
TEST_F(outputs, an_input_that_is_not_a_regular_file_is_refused_at_once) {
  const std::string fifo = dir_.file("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<std::vector<std::string>> cases = {
      {"analyze", fifo},
      {"run", fifo, "--yes"},
      {"show", fifo, "--yes"},
      {"export", fifo, "--format", "json"},
      {"dump", fifo, "-o", dir_.file("out.json")},
      {"export", binary(), "--db", fifo, "--format", "json"},
      {"run", db(), "--yes", "--plugin", fifo, "-o", dir_.file("out.json")},
      {"plugins", "--plugin", fifo},
  };
  for (const auto &args : cases) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    process_result r = run_process(command(args));
    EXPECT_EQ(r.exit_status, 2);
    auto lines = split_lines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_NE(lines[0].find(fifo + ": "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("not a regular file"), std::string::npos) << lines[0];
  }
  EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"db.json", "notes", "notes.tdb", "pipe"}));
}

}  // namespace
}  // namespace tessarin::testing
