// A fresh directory for one test's files, under the build tree's scratch
// area, removed with everything in it when the test is done.
#pragma once

#include <string>
#include <vector>

namespace tessarin::testing {

class scratch_dir {
 public:
  // The label names the directory, so a leftover one tells whose it was.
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

}  // namespace tessarin::testing
