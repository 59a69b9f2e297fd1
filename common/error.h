// The one error for an input that is not what it claims to be: a binary,
// project file or database that is truncated, malformed or hostile. Readers
// throw it with what is wrong; each program catches it in one place, adds the
// file's name and prints one line.
#pragma once

#include <stdexcept>
#include <string>

namespace tessarin {

struct bad_file_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace tessarin
