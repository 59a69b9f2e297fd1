#include <sstream>

#include "exporters/formats.h"

namespace tessarin::exporters {

namespace {

// What a spreadsheet takes for the start of a formula (CSV injection): such a
// cell gets a ' in front, as OWASP advises, which shows but runs nothing.
bool starts_a_formula(std::string_view s) {
  return !s.empty() && std::string_view("=+-@\t\r").find(s.front()) != std::string_view::npos;
}

}  // namespace

void write_csv_field(std::ostream &out, std::string_view s) {
  const bool formula = starts_a_formula(s);
  if (!formula && !s.empty() && s.find_first_of(",\"\r\n") == std::string_view::npos) {
    out << s;
    return;
  }
  out << '"';
  if (formula) out << '\'';
  for (char ch : s) {
    if (ch == '"') out << '"';
    out << ch;
  }
  out << '"';
}

namespace detail {
namespace {

void optional_field(std::ostream &out, const optional_text &s) {
  if (s) write_csv_field(out, *s);
}

}  // namespace

void write_csv(const database &db, const export_options &options, std::ostream &out) {
  // Each row names its binary, so that exports of several stay apart when
  // they are put together.
  std::ostringstream source;
  write_csv_field(source, source_property(db, "source_name"));
  source << ',';
  write_csv_field(source, source_property(db, "source_sha256"));
  const std::string binary = source.str();
  out << "start,end,name,comment,repeatable_comment,binary,sha256\r\n";
  for (const exported_function &f : listed_functions(db, options)) {
    out << address(f.start) << ',' << address(f.end) << ',';
    write_csv_field(out, listed_name(*f.meta, options));
    out << ',';
    optional_field(out, f.meta->comment);
    out << ',';
    optional_field(out, f.meta->repeatable_comment);
    out << ',' << binary << "\r\n";
  }
}

}  // namespace detail
}  // namespace tessarin::exporters
