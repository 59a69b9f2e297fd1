// Whole files for tests; a failure throws, so a fixture that cannot be
// written or read never passes for an empty one.
#pragma once

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace tessarin::testing {

inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::string &path, const std::string &contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace tessarin::testing
