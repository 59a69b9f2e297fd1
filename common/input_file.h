// The one way an input is opened for reading. Inputs come from anyone, and
// the name may be swapped at any moment: only a regular file is taken, the
// open never waits (a FIFO, a device), and no read goes past the size fstat
// gave once the file was open, so a file that grows or a device that never
// ends is read no further than that.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tessarin {

class input_file {
 public:
  enum class failure { none, cannot_open, not_regular };

  input_file() = default;
  ~input_file();
  input_file(input_file &&other) noexcept;
  input_file &operator=(input_file &&other) noexcept;
  input_file(const input_file &) = delete;
  input_file &operator=(const input_file &) = delete;

  // Opens `path`; on failure, which it was, with `why` set to the system's
  // reason or "not a regular file".
  failure open(const std::string &path, std::string &why);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // What fstat said once the file was open.
  uint64_t size() const { return size_; }

  // Up to n bytes from `offset`, never past size(); an interrupted read is
  // tried again. 0 at the end, -1 with errno on failure.
  ssize_t read_at(void *buffer, size_t n, uint64_t offset) const;
  // As many of n bytes from `offset` as there are (fewer only at the end);
  // -1 with errno on failure.
  ssize_t read_fully(void *buffer, size_t n, uint64_t offset) const;

 private:
  void close();
  // The platform's part (input_file_posix.cpp, input_file_win32.cpp): a
  // descriptor opened for reading that never waits, -1 with errno when none;
  // the size of the regular file it is, or false; its close.
  static int open_descriptor(const std::string &path);
  static bool regular_file_size(int fd, uint64_t &size);
  static void close_descriptor(int fd);

  int fd_ = -1;
  uint64_t size_ = 0;
};

}  // namespace tessarin
