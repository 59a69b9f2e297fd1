// The end of the analysis: the strings its code refers to, then everything
// handed to the database builder in address order, so that it has nothing
// to reorder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "analysis/arch.h"
#include "analysis/functions.h"
#include "analysis/strings.h"
#include "model/database.h"

namespace tessarin::analysis {

// What the database records of the binary it was built from.
struct source_facts {
  std::string format;  // "ELF64", "PE32", ...
  arch machine = arch::x86;
  uint64_t image_base = 0;
  std::string name;
};

// The strings at the targets of the code's references into data. Drops the
// references of loads that copy a string past its start.
std::vector<string_item> referenced_strings(std::vector<decoded_code> &code, const address_map &map,
                                           const string_rules &rules);

// Consumes the decoded code, the functions' names and the segments. Throws
// bad_file_error should the result not hold together.
database emit_database(decoded_functions &decoded, std::vector<function_entry> &functions, function_names &names,
                       const std::vector<string_item> &strings, std::vector<segment> &segments, uint64_t bias,
                       const source_facts &source);

}  // namespace tessarin::analysis
