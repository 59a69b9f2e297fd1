#include "exporters/formats.h"

namespace tessarin::exporters::detail {
namespace {

// RFC 4180: quoted when it holds a separator, a quote or a line break, with
// quotes doubled. An empty text is quoted so it stays apart from no text.
void field(std::ostream &out, std::string_view s) {
  if (!s.empty() && s.find_first_of(",\"\r\n") == std::string_view::npos) {
    out << s;
    return;
  }
  out << '"';
  for (char ch : s) {
    if (ch == '"') out << '"';
    out << ch;
  }
  out << '"';
}

void optional_field(std::ostream &out, const std::optional<std::string> &s) {
  if (s) field(out, *s);
}

}  // namespace

void write_csv(const database &db, const export_options &options, std::ostream &out) {
  out << "start,end,name,comment,repeatable_comment\r\n";
  for (const exported_function &f : listed_functions(db, options)) {
    out << hex(f.start) << ',' << hex(f.end) << ',';
    field(out, f.meta->name);
    out << ',';
    optional_field(out, f.meta->comment);
    out << ',';
    optional_field(out, f.meta->repeatable_comment);
    out << "\r\n";
  }
}

}  // namespace tessarin::exporters::detail
