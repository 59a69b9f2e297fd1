// The comments of a database in the forms other tools read: a listing (JSON,
// CSV) or a script that sets them in another disassembler. Addresses are the
// binary's own (host address plus the database's address bias).
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "model/database.h"

namespace tessarin::exporters {

struct export_options {
  // Listings (json, csv) normally carry only functions with a comment of
  // either kind; this asks for every function. Scripts always carry only
  // non-empty repeatable comments: they never clear what is in the tool.
  bool all_functions = false;
  // Listings name functions as their source spells them (C++ and Rust
  // names demangled); false keeps the symbols. Scripts keep the symbols
  // always: the tools they feed demangle for themselves.
  bool demangle = true;
};

// One export format: a row of the table in export.cpp. A new format is its
// writer's file and one row there; the command, its help and the tests read
// the table.
struct export_format {
  std::string_view name;
  // A listing honours all_functions; a script ignores it.
  bool listing;
  void (*write)(const database &db, const export_options &options, std::ostream &out);
};

// Every format, in the order the help lists them.
std::span<const export_format> export_formats();
// The format of that exact name; null for any other.
const export_format *find_format(std::string_view name);
// The names of the formats listings or all of them are, joined as a
// sentence: "json, csv, idapython, ghidra or r2".
std::string format_names(bool listings_only, std::string_view last_separator);

// One CSV field as the csv format writes it (RFC 4180): quoted when it holds
// a separator, a quote or a line break, with quotes doubled; an empty text
// quoted so it stays apart from no text. A text a spreadsheet would read as
// a formula (=, +, -, @, tab or carriage return first) is quoted with a '
// in front.
void write_csv_field(std::ostream &out, std::string_view s);

void write_export(const database &db, const export_format &f, std::ostream &out, const export_options &options = {});

}  // namespace tessarin::exporters
