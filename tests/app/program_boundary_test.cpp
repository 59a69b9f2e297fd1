// The boundary both programs share: every failure ends as one line naming
// the program (and the file, for a bad one) and exit status 2.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <new>
#include <stdexcept>

#include "app/program.h"
#include "common/error.h"

namespace tessarin::app {
namespace {

// Sends a command body through run_program and hands back the exit status together with the
// captured stderr text. One test leaves the arguments empty and varies the body, so the table
// covers exceptions and a body that reports its own failure. The other varies the arguments and
// uses a body that records whether it ran.
struct outcome {
  int status;
  std::string err;
};

outcome run_boundary(const std::vector<std::string> &args, const std::function<int()> &body) {
  CLI::App cli{"A program under test.", "prog"};
  bool flag = false;
  cli.add_flag("--flag", flag, "A flag");
  ::testing::internal::CaptureStderr();
  // GetCapturedStderr ends the capture begun just above. GoogleTest allows one stderr capture at a
  // time, so an exception escaping run_program here would also upset the next row.
  int status = run_program(cli, args, body);
  return {status, ::testing::internal::GetCapturedStderr()};
}

TEST(program_boundary, every_failure_is_one_line_and_status_2) {
  struct row {
    const char *what;
    std::function<int()> body;
    std::string line;
  } rows[] = {
      {"bad file", []() -> int { throw bad_file_error("in.db: truncated header"); }, "prog: in.db: truncated header\n"},
      {"out of memory", []() -> int { throw std::bad_alloc(); }, "prog: out of memory\n"},
      {"other exception, control bytes escaped",
       []() -> int { throw std::runtime_error("two\nlines\x1b"); }, "prog: two\\x0Alines\\x1B\n"},
      {"other exception, C1 controls and overrides escaped",
       []() -> int { throw std::runtime_error("a\xC2\x9B" "2J\xE2\x80\xAE" "b"); }, "prog: a\\u009B2J\\u202Eb\n"},
      {"body's own failure", [] {
         // This body has already printed its line, so the exact match on stderr also shows that
         // run_program passes the returned status through and prints nothing more.
         report_error("x: no such file");
         return exit_host_error;
       },
       "prog: x: no such file\n"},
  };
  for (const auto &r : rows) {
    outcome o = run_boundary({}, r.body);
    EXPECT_EQ(o.status, exit_host_error) << r.what;
    EXPECT_EQ(o.err, r.line) << r.what;
  }
}

TEST(program_boundary, the_command_line_is_checked_before_the_body_runs) {
  bool ran = false;
  auto body = [&] {
    ran = true;
    return exit_ok;
  };
  outcome bad = run_boundary({"--nope"}, body);
  EXPECT_EQ(bad.status, exit_host_error);
  EXPECT_NE(bad.err.find("prog: "), std::string::npos);
  EXPECT_NE(bad.err.find("(prog --help lists the options)\n"), std::string::npos) << bad.err;
  EXPECT_FALSE(ran);
  // The accepted flag shows that this body can run at all; without it, the false value above would
  // prove little.
  EXPECT_EQ(run_boundary({"--flag"}, body).status, exit_ok);
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace tessarin::app
