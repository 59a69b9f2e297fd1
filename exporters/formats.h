// Shared by the format writers; not part of the library's interface.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/hex.h"
#include "exporters/export.h"

namespace tessarin::exporters::detail {

struct exported_function {
  uint64_t start;  // the binary's own addresses
  uint64_t end;
  const function_meta *meta;
};

// Functions for a listing: those with a comment, or all when asked.
std::vector<exported_function> listed_functions(const database &db, const export_options &options);
// Functions for a script: those with a non-empty repeatable comment.
std::vector<exported_function> scripted_functions(const database &db);

// The address the binary is linked at, as the analysis recorded it; else a
// guess from the lowest segment.
uint64_t image_base(const database &db);

// "NAME (sha256 HASH)" as plain_text, safe inside any comment line.
std::string describe_source(const database &db);

// A Python bytes literal, b"...", in printable ASCII: valid in Python 2 and 3,
// and exactly the given bytes whatever they are.
std::string python_bytes(std::string_view bytes);
// A Python integer literal, hex, with its sign.
std::string python_int(int64_t v);
std::string base64(std::string_view bytes);
// Letters, digits and a few marks kept, anything else '?': safe inside a
// comment line of any of the scripts (no line break, quote or backtick).
std::string plain_text(std::string_view text);
// 0x and upper-case digits, as every text the program writes has them.
inline std::string address(uint64_t v) { return hex(v); }

// The binary's name and SHA-256 as the database records them; empty when not.
std::string source_property(const database &db, const char *key);
// A function's name in a listing.
std::string listed_name(const function_meta &meta, const export_options &options);

// The table both Python scripts share: (address, name, comment) tuples.
struct script_entry {
  int64_t address;
  const function_meta *meta;
};
void write_python_table(std::ostream &out, const std::vector<script_entry> &entries);

// The writers, one file each, in the table of export.cpp. Scripts take no
// options.
void write_json(const database &db, const export_options &options, std::ostream &out);
void write_csv(const database &db, const export_options &options, std::ostream &out);
void write_idapython(const database &db, const export_options &options, std::ostream &out);
void write_ghidra(const database &db, const export_options &options, std::ostream &out);
void write_r2(const database &db, const export_options &options, std::ostream &out);

}  // namespace tessarin::exporters::detail
