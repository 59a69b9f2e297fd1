// A binary's bytes straight from the page cache: mapped, never read into a
// buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/bytes.h"

namespace tessarin::analysis {

class mapped_file {
 public:
  // Throws bad_file_error: "cannot open: ...", "not a regular file", ...
  // An empty file maps to an empty view.
  explicit mapped_file(const std::string &path);
  ~mapped_file() { release(); }
  mapped_file(const mapped_file &) = delete;
  mapped_file &operator=(const mapped_file &) = delete;

  void release();
  // Read-only from here on: what refers to the bytes sees the file's own.
  void seal();
  // Its pages leave the process (the page cache keeps them) until read again.
  void let_go() const;
  byte_view view() const { return {data_, size_}; }

 private:
  uint8_t *data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace tessarin::analysis
