// The functions of a binary: the ones its container names (symbols, exports,
// unwind tables, the entry point), then those the code itself calls, round
// after round; and the final pass that decodes every one of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "analysis/code.h"
#include "analysis/image.h"
#include "analysis/parallel.h"

namespace tessarin::analysis {

struct function_entry {
  uint64_t start;  // host
  uint64_t size;   // 0: unknown
  uint32_t name;   // in the function_names beside; 0: none
  seed_rank rank;
};

// Names by function_entry::name, the first one empty: few functions have
// one, and discovery moves its entries around round after round.
using function_names = std::vector<std::string>;

// The seeds that land in executable sections, in host addresses, sorted and
// merged: the best-ranked name and size win at one start; a sized function
// is cut short by the next sized one, unless that is an unwind entry inside
// a named one; one without a size inside a sized one is dropped. An unwind entry that starts right after a hot-patch prologue
// starts at the prologue. Consumes seeds, whose names go to `names`; on up
// to `threads` threads.
std::vector<function_entry> seed_functions(std::vector<function_seed> &seeds, const reference_rules &rules,
                                           function_names &names, unsigned threads = 1);

// Functions of known size, emitted as discovery first decodes them: the
// final pass copies them instead of decoding them again.
struct early_code {
  struct chunk {
    decoded_code code;
    // Where each of its functions begins, then where the last one ends.
    std::vector<decoded_code::mark> marks;
  };
  struct piece {
    uint64_t start = 0, end = 0;
    uint32_t chunk = 0, index = 0;  // marks[index] to marks[index + 1] of chunks[chunk]
  };
  std::vector<chunk> chunks;
  std::vector<piece> pieces;  // by start
};

// Adds the targets of direct calls (and of jumps into no known function) as
// functions, until no new one turns up; learns which never return. In
// stripped code, then adds what data and operands point at and what the
// code between functions calls, and follows those, until nothing changes.
// With `early`, keeps what it can of the final pass there.
void discover_functions(std::vector<function_entry> &functions, const function_names &names, const address_map &map,
                        const reference_rules &rules,
                        arch machine, code_pass &pass, flow_facts &flow, early_code *early = nullptr);

// Every instruction and data reference of the functions, in address order.
struct decoded_functions {
  std::vector<decoded_code> code;   // per chunk
  std::vector<uint64_t> ends;       // per function
  std::vector<uint32_t> item_count;  // per function: none means nothing decoded there
};
// Takes from `early` (and empties it) every function whose sweep is the same.
decoded_functions decode_functions(const std::vector<function_entry> &functions, const address_map &map,
                                   code_pass &pass, early_code *early = nullptr);

}  // namespace tessarin::analysis
