/*
 * Makes a uniquely named directory on construction and deletes it with its contents on
 * destruction.
 */
#include "tests/support/scratch_dir.h"

#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <stdexcept>

namespace tessarin::testing {

scratch_dir::scratch_dir(const std::string &label) {
  const std::string root = TESSARIN_SCRATCH_ROOT;
  std::filesystem::create_directories(root);
  std::string name = label;
  // Each character that is not a letter or digit becomes "_", so "a/b" turns into "a_b" and adds
  // no path level.
  for (char &c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  std::string templ = root + "/" + name + "-XXXXXX";
  if (!mkdtemp(templ.data())) throw std::runtime_error("cannot make a scratch directory " + templ);
  // mkdtemp has replaced the X's in place, so templ now holds the real path.
  path_ = templ;
}

scratch_dir::~scratch_dir() {
  // A test may have taken its own permissions away to see a save fail.
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  // Errors go into ec and are dropped, since a destructor must not throw.
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> scratch_dir::entries() const {
  std::vector<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(path_)) names.push_back(e.path().filename().string());
  // Directory iteration has no set order.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tessarin::testing
