// Running the real program, for the end-to-end tests.
#pragma once

#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/scratch_dir.h"

namespace tessarin::testing {

// The repository, for the test databases and samples it holds.
extern const std::string source_dir;

struct process_result {
  int exit_status = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};

// argv[0] is the program's path; standard input comes from stdin_file.
process_result run_process(const std::vector<std::string> &argv,
                           const std::string &stdin_file = "/dev/null");

// Lines of text, each without its "\n"; a last line without one counts too.
std::vector<std::string> split_lines(const std::string &text);

}  // namespace tessarin::testing
