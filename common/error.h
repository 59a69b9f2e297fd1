// The one error for an input that is not what it claims to be: a binary,
// project file or database that is truncated, malformed or hostile, a query
// it cannot answer, or a file that cannot be written. Readers throw it with
// what is wrong; each program catches it in one place and prints one line.
#pragma once

#include <stdexcept>
#include <string>

namespace tessarin {

struct bad_file_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace tessarin
