// Where the program's bytes go: -o targets that are not regular files get
// them as a stream and stay what they are; a write to standard output that
// fails fails the command; an input that is not a regular file is refused
// before anything waits on it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "common/text.h"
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

// What a terminal acts on never reaches it from a file: C0 and C1 controls,
// bidirectional marks, embeddings, overrides and isolates; text a terminal
// only shows, whatever its script, passes as it is.
TEST(terminal_text, escapes_what_a_terminal_acts_on_and_nothing_else) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "plain text"},
      {"tab\tnew\nline\x1b[31m\x7f", "tab\\x09new\\x0Aline\\x1B[31m\\x7F"},
      {"csi \xC2\x9B" "31m osc \xC2\x9D" "0;t\xC2\x9C", "csi \\u009B31m osc \\u009D0;t\\u009C"},
      {"\xC2\x80 \xC2\x9F \xC2\xA0", "\\u0080 \\u009F \xC2\xA0"},
      {"abc\xE2\x80\xAE" "cba", "abc\\u202Ecba"},
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", "\\u202A\\u202B\\u202C\\u202D"},
      {"\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", "\\u2066\\u2067\\u2068\\u2069"},
      {"\xE2\x80\x8E\xE2\x80\x8F", "\\u200E\\u200F"},
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 \xE2\x80\x8D", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 \xE2\x80\x8D"},
      // Not UTF-8: a terminal of 8-bit characters reads 0x80-0x9F as C1.
      {"8-bit \x9B" "31m \xE9t\xE9", "8-bit \\x9B31m \xE9t\xE9"},
      {"cut \xE2\x80", "cut \xE2\\x80"},
      {"overlong \xC0\x9B", "overlong \xC0\\x9B"},
  };
  for (const auto &[in, out] : cases) {
    EXPECT_EQ(one_line(in), out) << in;
    EXPECT_EQ(one_line(one_line(in)), one_line(in)) << "escaping twice changes nothing: " << in;
  }

  // An error line names the file escaped.
  auto r = run_process({TESSARIN_EXE, "corpus", "missing\xE2\x80\xAE" "bd.\xC2\x9B" "2J"});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_NE(r.err.find("missing\\u202Ebd.\\u009B2J"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tessarin::testing
