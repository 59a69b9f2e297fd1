// Running the real program and files in a scratch directory, for the
// end-to-end tests.
#pragma once

#include <string>
#include <vector>

#include "tests/support/files.h"

namespace tessarin::test {

struct process_result {
  int exit_status = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};

// argv[0] is the program's path; standard input comes from stdin_file.
process_result run_process(const std::vector<std::string> &argv,
                           const std::string &stdin_file = "/dev/null");

// A fresh directory under the build tree's scratch area, removed by the
// destructor.
class scratch_dir {
 public:
  explicit scratch_dir(const std::string &label);
  ~scratch_dir();
  scratch_dir(const scratch_dir &) = delete;
  scratch_dir &operator=(const scratch_dir &) = delete;

  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }
  // Names of the entries in the directory, sorted.
  std::vector<std::string> entries() const;

 private:
  std::string path_;
};

using tessarin::testing::read_file;
using tessarin::testing::write_file;
bool file_exists(const std::string &path);

// Lines of text, each without its "\n"; a last line without one counts too.
std::vector<std::string> split_lines(const std::string &text);

}  // namespace tessarin::test
