// The tessarin program's own behaviour: what it refuses and how, the
// plugins listing, and how it saves.
#include <gtest/gtest.h>

#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tests/support/process.h"

namespace tessarin::testing {
namespace {

using json = nlohmann::ordered_json;

// Drives the built program as a child process and judges it by exit status, stdout, stderr and the
// files left behind. Each test that needs a database copies it into a scratch directory of its
// own, so the shared samples stay untouched and a stray file shows up in the directory listing.
// Refusals go through expect_refusal where one exact line is wanted, and the tests then compare
// the files with the bytes saved before the run. The later tests cover successful saves, targets
// that cannot be written, usage errors and how the program finds its libraries.
const std::string sample = source_dir() + "/samples/sample.json";

// A refusal: status 2, one line on stderr, nothing on stdout or on disk.
void expect_refusal(const process_result &r, const std::string &prefix, const std::string &says) {
  EXPECT_EQ(r.exit_status, 2) << r.err;
  auto lines = split_lines(r.err);
  // A failed ASSERT leaves this helper only, and the calling test goes on to its file checks. It
  // has to come before lines[0] is used.
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_EQ(r.err.back(), '\n');
  // rfind with start position 0 can match only at the front, so this is a "starts with" test.
  EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(says), std::string::npos) << lines[0];
}

// --- bad databases ---

struct bad_case {
  // Names the file under tests/data/bad and its scratch copy; the part before the first dot also
  // becomes the test's name.
  std::string file;
  // Text the refusal line must contain somewhere; the path in front of it is checked separately as
  // the prefix.
  std::string error;
};

// Evaluated while the suite is being set up, before its tests run. at() throws on a missing key,
// so an incomplete manifest entry cannot turn into a case with an empty expectation, which any
// line would satisfy.
std::vector<bad_case> load_bad_cases() {
  std::vector<bad_case> cases;
  json manifest = json::parse(read_file(source_dir() + "/tests/data/bad/cases.json"));
  for (const auto &c : manifest) cases.push_back({c.at("file"), c.at("error")});
  return cases;
}

class bad_database : public ::testing::TestWithParam<bad_case> {};

TEST_P(bad_database, is_refused_with_one_line_and_nothing_written) {
  const bad_case &c = GetParam();
  scratch_dir dir("bad-" + c.file);
  const std::string input = dir.file(c.file);
  const std::string original = read_file(source_dir() + "/tests/data/bad/" + c.file);
  write_file(input, original);
  const std::string output = dir.file("out.json");

  // The same bad input is tried twice, first with a separate output and then in place, since the
  // two could leave different traces: a new out.json here, a changed input or a leftover temporary
  // file below.
  process_result to_other = run_process({TESSARIN_EXE, "run", input, "--yes", "-o", output});
  expect_refusal(to_other, "tessarin: " + input + ": ", c.error);
  EXPECT_EQ(to_other.out, "");
  EXPECT_FALSE(file_exists(output));

  process_result in_place = run_process({TESSARIN_EXE, "run", input, "--yes"});
  expect_refusal(in_place, "tessarin: " + input + ": ", c.error);
  EXPECT_EQ(read_file(input), original);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{c.file}) << "a temporary file was left";
}

INSTANTIATE_TEST_SUITE_P(listed, bad_database, ::testing::ValuesIn(load_bad_cases()),
                         [](const auto &info) {
                           std::string n = info.param.file;
                           // GoogleTest wants unique names made of letters, digits and
                           // underscores. The cut at the first dot turns "a.json" into "a", so two
                           // files that differ only after that dot would collide.
                           return n.substr(0, n.find('.'));
                         });

TEST(bad_database_path, missing_file_or_a_directory_is_refused) {
  scratch_dir dir("bad-path");
  const std::string missing = dir.file("missing.json");
  // The two refusals differ in wording: a missing path fails with "cannot open", a directory with
  // "cannot read".
  expect_refusal(run_process({TESSARIN_EXE, "run", missing, "--yes"}),
                 "tessarin: " + missing + ": ", "cannot open");
  EXPECT_FALSE(file_exists(missing));
  expect_refusal(run_process({TESSARIN_EXE, "run", dir.path(), "--yes"}),
                 "tessarin: " + dir.path() + ": ", "cannot read");
}

// --- the plug-in module ---

TEST(plugins_command, lists_the_descriptor) {
  process_result r = run_process({TESSARIN_EXE, "plugins"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto lines = split_lines(r.out);
  // Stops the test before the fixed indexes below could run past the end of a shorter listing.
  ASSERT_EQ(lines.size(), 7u) << r.out;
  EXPECT_EQ(lines[0], "Tessarin");
  // Found beside the program by default.
  std::string exe = TESSARIN_EXE;
  // Cuts the program's path at its last slash, so "/b/tessarin" gives "/b" and the module is
  // expected at "/b/IDA_Tessarin_PlugIn.so".
  EXPECT_EQ(lines[1], "  module:             " + exe.substr(0, exe.rfind('/')) +
                          "/IDA_Tessarin_PlugIn.so");
  EXPECT_EQ(lines[2], "  hotkey:             Alt-6");
  EXPECT_EQ(lines[3], "  comment:            Tessarin: .");
  EXPECT_EQ(lines[4], "  help:               Tessarin: .");
  EXPECT_EQ(lines[5], "  flags:              0x00000008 (unload after each run)");
  EXPECT_EQ(lines[6], "  interface version:  76");
}

struct module_case {
  // Serves as both the test's name and the scratch directory's, so it must keep to letters, digits
  // and underscores.
  const char *label;
  std::string path;
  const char *says;
};

class unusable_module : public ::testing::TestWithParam<module_case> {};

// Runs each module once with -o and once in place. The plug-in's messages go to stdout, so an
// empty stdout shows that it never got to run, and the directory listing at the end shows that
// neither run left a file.
TEST_P(unusable_module, is_refused_before_the_database_is_touched) {
  const module_case &c = GetParam();
  scratch_dir dir(c.label);
  const std::string input = dir.file("db.json");
  const std::string original = read_file(sample);
  write_file(input, original);

  process_result run = run_process(
      {TESSARIN_EXE, "run", input, "--yes", "--plugin", c.path, "-o", dir.file("out.json")});
  expect_refusal(run, "tessarin: ", c.says);
  EXPECT_EQ(run.out, "") << "the plug-in ran";
  EXPECT_FALSE(file_exists(dir.file("out.json")));

  expect_refusal(run_process({TESSARIN_EXE, "run", input, "--yes", "--plugin", c.path}),
                 "tessarin: ", c.says);
  EXPECT_EQ(read_file(input), original);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"db.json"});
}

// The test modules abort if anything of theirs is called.
INSTANTIATE_TEST_SUITE_P(
    cases, unusable_module,
    ::testing::Values(
        module_case{"old_interface", TESSARIN_OLD_INTERFACE_PLUGIN,
                    "plug-in interface version 75, but this host runs version 76"},
        module_case{"no_descriptor", TESSARIN_KERNEL_LIBRARY, "exports no PLUGIN"},
        module_case{"missing", "no/such/module.so", "cannot load the plug-in module"}),
    [](const auto &info) { return std::string(info.param.label); });

// Listing a module applies the same interface check as running it. Here the prefix includes the
// module's path, which the run cases above do not ask for.
TEST(unusable_module, old_interface_is_not_listed_either) {
  process_result r = run_process({TESSARIN_EXE, "plugins", "--plugin", TESSARIN_OLD_INTERFACE_PLUGIN});
  expect_refusal(r, "tessarin: " + std::string(TESSARIN_OLD_INTERFACE_PLUGIN) + ": ",
                 "interface version 75");
  EXPECT_EQ(r.out, "");
}

// The module can be loaded but turns the database down, and that too ends with status 2 and no
// output file. Stdout is not checked here, unlike for modules that cannot be used at all.
TEST(declining_module, ends_the_run_without_a_save) {
  scratch_dir dir("declining");
  const std::string input = dir.file("db.json");
  write_file(input, read_file(sample));
  process_result r = run_process({TESSARIN_EXE, "run", input, "--yes", "--plugin",
                                  TESSARIN_DECLINING_PLUGIN, "-o", dir.file("out.json")});
  expect_refusal(r, "tessarin: ", "declined to work on this database");
  EXPECT_FALSE(file_exists(dir.file("out.json")));
}

// --- saving ---

TEST(in_place_save, replaces_the_file_whole_and_keeps_its_permissions) {
  scratch_dir dir("in-place");
  const std::string db = dir.file("db.json");
  const std::string before = read_file(sample);
  write_file(db, before);
  // Set before the run, so that the mode check at the end compares against a known value.
  ASSERT_EQ(chmod(db.c_str(), 0640), 0);
  // A second name for the old file: a save that rewrote the file in place
  // would show through it.
  ASSERT_EQ(link(db.c_str(), dir.file("old-name.json").c_str()), 0);

  process_result r = run_process({TESSARIN_EXE, "run", db, "--yes"});
  ASSERT_EQ(r.exit_status, 0) << r.err;

  // The second link still leads to the old bytes while db.json has new ones, so the save put a new
  // file under the name instead of writing into the old one.
  EXPECT_EQ(read_file(dir.file("old-name.json")), before);
  const std::string after = read_file(db);
  EXPECT_NE(after, before);
  // The C++ literal stands for a backslash, a quote and ">", which is how a quote inside a comment
  // looks in the saved JSON text.
  EXPECT_NE(after.find("Loading configuration file\\\">"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(db.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission bits along with setuid, setgid and
  // sticky, so an extra special bit would fail as well.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"db.json", "old-name.json"}));
}

TEST(in_place_save, a_second_run_finds_nothing_left_to_do) {
  scratch_dir dir("twice");
  const std::string db = dir.file("db.json");
  write_file(db, read_file(sample));
  ASSERT_EQ(run_process({TESSARIN_EXE, "run", db, "--yes"}).exit_status, 0);
  // Has to be read between the two runs; the last check compares the second save with it byte for
  // byte.
  const std::string first = read_file(db);
  process_result again = run_process({TESSARIN_EXE, "run", db, "--yes"});
  ASSERT_EQ(again.exit_status, 0) << again.err;
  // Every comment is now the plug-in's own, which it leaves alone.
  EXPECT_NE(again.out.find("Comments generated: 0\n"), std::string::npos) << again.out;
  EXPECT_EQ(read_file(db), first);
}

// A save that cannot succeed is refused before the plug-in runs, so no
// run's work is thrown away at the end.
TEST(failed_save, a_target_that_cannot_be_written_is_refused_before_the_run) {
  scratch_dir dir("failed-save");
  const std::string db = dir.file("db.json");
  const std::string original = read_file(sample);
  write_file(db, original);
  const std::string taken = dir.file("taken");
  ASSERT_EQ(mkdir(taken.c_str(), 0755), 0);
  write_file(taken + "/inside", "x");
  const std::string read_only = dir.file("read-only.json");
  write_file(read_only, original);
  // Replacing a file by a new one needs write permission on the directory, not on the file, so
  // mode 0444 alone would not stop such a save. The program has to look at the target's mode
  // itself.
  ASSERT_EQ(chmod(read_only.c_str(), 0444), 0);

  const struct {
    std::string target, says;
  } cases[] = {
      {taken, "a directory; not replacing it"},
      {dir.file("no-dir/out.json"), "cannot write in its directory"},
      {read_only, "read-only; not replacing it"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.target);
    process_result r = run_process({TESSARIN_EXE, "run", db, "--yes", "-o", c.target});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err.rfind("tessarin: " + c.target + ": ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(split_lines(r.err).size(), 1u) << r.err;
    EXPECT_EQ(r.out, "") << "the plug-in ran";
  }
  EXPECT_EQ(read_file(taken + "/inside"), "x");
  EXPECT_EQ(read_file(db), original);
  // Neither no-dir nor a temporary file may appear. Only top-level names are compared, which is
  // why the file inside "taken" is read separately.
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"db.json", "read-only.json", "taken"}));
}

// --- the command line ---

TEST(command_line, usage_errors_are_host_errors) {
  scratch_dir dir("usage");
  const std::string db = dir.file("db.json");
  const std::string original = read_file(sample);
  write_file(db, original);
  // Covers a missing or unknown command, a missing operand, an unknown option, an option without
  // its value, and bad numbers. 18446744073709551616 is 2^64, one more than an unsigned 64-bit
  // integer can hold, so a parser that wrapped would read it as 0. "+3" is refused for its sign
  // although its value would fit.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"run"},
      {"run", db, "--no-such-option"},
      {"run", db, "--break-after", "many"},
      {"run", db, "--break-after", "-1"},
      {"run", db, "--break-after", "18446744073709551616"},
      {"run", db, "--break-after", "+3"},
      {"run", db, "--yes", "-o"},
      {"batch", db, "-o", dir.file("c.corpus"), "--jobs", "0"},
      {"batch", db, "-o", dir.file("c.corpus"), "--file-timeout", "-5"},
  };
  for (const auto &args : cases) {
    std::vector<std::string> argv = {TESSARIN_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    process_result r = run_process(argv);
    std::string shown;
    for (const auto &a : args) shown += " " + a;
    EXPECT_EQ(r.exit_status, 2) << shown;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_EQ(split_lines(r.err).size(), 1u) << shown << ": " << r.err;
    // Says what is wrong in words, not a bound hundreds of digits long.
    EXPECT_LT(r.err.size(), 200u) << shown << ": " << r.err;
  }
  // Checked once after the loop: none of the rejected command lines may have changed the database
  // or created c.corpus.
  EXPECT_EQ(read_file(db), original);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"db.json"});
}

TEST(command_line, help_goes_to_stdout) {
  process_result r = run_process({TESSARIN_EXE, "run", "--help"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_NE(r.out.find("--break-after"), std::string::npos);
  EXPECT_EQ(r.err, "");
}

// Libraries come from beside the program and from the system, never from
// the directory it starts in, where a binary under study may lie unpacked
// with libraries of its own.
TEST(program_start, takes_no_library_from_the_current_directory) {
  scratch_dir dir("planted-libraries");
  // None of these is a valid shared library, so if the loader picked one up from the current
  // directory, the program would fail to start and the exit status below would show it.
  for (const char *name : {"libtessarin_kernel.so", "libzstd.so.1", "libsqlite3.so.0", "libstdc++.so.6", "libc.so.6"})
    write_file(dir.file(name), "not a library\n");
  // With a null buffer, getcwd allocates the result itself, so it must be released with free.
  char *here = getcwd(nullptr, 0);
  ASSERT_NE(here, nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  process_result r = run_process({TESSARIN_EXE, "plugins"});
  // The working directory belongs to the whole test process, so it is put back before the results
  // are judged. EXPECT rather than ASSERT lets the test reach the free below even if this fails.
  EXPECT_EQ(chdir(here), 0);
  std::free(here);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace tessarin::testing
