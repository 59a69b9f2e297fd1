// Running the real program, for the end-to-end tests.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/scratch_dir.h"

namespace tessarin::testing {

// The repository, for the test databases and samples it holds. A function:
// other files' globals are made from it, and a global of this file may not
// be made yet when theirs are.
const std::string &source_dir();

struct process_result {
  int exit_status = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};

// A process started and not yet waited for, to act on it while it runs.
// argv[0] is the program's path; standard input comes from stdin_file;
// standard output goes to stdout_file, or when empty is captured.
// unprivileged: the program runs subject to file permissions even when the
// tests run as root (give_up_privileges).
class running_process {
 public:
  explicit running_process(const std::vector<std::string> &argv, const std::string &stdin_file = "/dev/null",
                           const std::string &stdout_file = "", bool unprivileged = false);
  ~running_process();  // waits for it
  running_process(const running_process &) = delete;
  running_process &operator=(const running_process &) = delete;

  pid_t pid() const { return pid_; }
  // Collects its output until its standard error holds `text`; false when
  // it closed both streams first.
  bool wait_for_err(const std::string &text);
  // Collects the rest of its output and waits for it to exit.
  process_result finish();

 private:
  bool read_some();  // false once both streams are closed

  pid_t pid_ = -1;
  int fds_[2] = {-1, -1};  // its standard output and standard error
  process_result result_;
  bool finished_ = false;
};

process_result run_process(const std::vector<std::string> &argv, const std::string &stdin_file = "/dev/null",
                           const std::string &stdout_file = "", bool unprivileged = false);

// Lines of text, each without its "\n"; a last line without one counts too.
std::vector<std::string> split_lines(const std::string &text);

}  // namespace tessarin::testing
