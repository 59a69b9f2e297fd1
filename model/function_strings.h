// The whole text of the strings a function refers to, as the database's
// string items hold it: the plug-in's comment shows at most 63 bytes of
// each, a reader of the corpus or the report wants all of it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "model/database.h"

namespace tessarin {

// A string longer than this is kept to its first bytes (whole characters):
// one huge text referenced by thousands of functions would otherwise be
// stored once for each of them.
inline constexpr size_t function_string_limit = 4096;

// For every function in order, its strings: the string item that the first
// data reference of each of its heads lands on, as the plug-in picks them,
// each text once, in the order first met; UTF-16 and UTF-32 text as UTF-8. Bytes the
// database cannot give back leave that string out.
void for_each_function_strings(const database &db,
                               const std::function<void(size_t function, std::vector<std::string> &strings)> &visit);

// The same for one function.
std::vector<std::string> function_strings(const database &db, size_t function);

}  // namespace tessarin
