/*
 * Reads and writes whole files in binary mode, so line endings and NUL bytes pass through
 * unchanged. The byte-vector forms go through the text ones and share their error checks.
 */
#include "tests/support/files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tessarin::testing {

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  // An empty file inserts nothing, which sets failbit on s but not on in, so it yields "" without
  // a throw.
  s << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + path);
  return s.str();
}

std::vector<uint8_t> read_bytes(const std::string &path) {
  const std::string text = read_file(path);
  return {text.begin(), text.end()};
}

void write_file(const std::string &path, std::string_view contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  // Closing flushes the buffer, so a late failure such as a full disk shows in the stream's state
  // before the check.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

void write_file(const std::string &path, const std::vector<uint8_t> &contents) {
  write_file(path, std::string_view(reinterpret_cast<const char *>(contents.data()), contents.size()));
}

bool file_exists(const std::string &path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

void age_file(const std::string &path, int seconds) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  // utimensat takes the access time first and the modification time second; both get the same
  // moment.
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
    throw std::runtime_error("cannot set the time of " + path);
}

}  // namespace tessarin::testing
