// The one error for an input that is not what it claims to be: a binary,
// project file or database that is truncated, malformed or hostile, a query
// it cannot answer, or a file that cannot be written. Code inside a module
// throws it with what is wrong; the module's public calls catch it and
// return nullopt (or false) with the line as their error, so it never
// crosses into another module.
#pragma once

#include <stdexcept>
#include <string>

namespace tessarin {

struct bad_file_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace tessarin
