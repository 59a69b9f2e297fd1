// The comments of a database in the forms other tools read: a listing (JSON,
// CSV) or a script that sets them in another disassembler. Addresses are the
// binary's own (host address plus the database's address bias).
#pragma once

#include <optional>
#include <ostream>
#include <string_view>

#include "model/database.h"

namespace tessarin::exporters {

enum class format { json, csv, idapython, ghidra, r2 };

// "json", "csv", "idapython", "ghidra", "r2"; nullopt for anything else.
std::optional<format> parse_format(std::string_view name);

struct export_options {
  // Listings (json, csv) normally carry only functions with a comment of
  // either kind; this asks for every function. Scripts always carry only
  // non-empty repeatable comments: they never clear what is in the tool.
  bool all_functions = false;
};

// One CSV field as the csv format writes it (RFC 4180): quoted when it holds
// a separator, a quote or a line break, with quotes doubled; an empty text
// quoted so it stays apart from no text. A text a spreadsheet would read as
// a formula (=, +, -, @, tab or carriage return first) is quoted with a '
// in front.
void write_csv_field(std::ostream &out, std::string_view s);

void write_export(const database &db, format f, std::ostream &out, const export_options &options = {});

}  // namespace tessarin::exporters
