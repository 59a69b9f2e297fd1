/*
 * Writes the listed functions as one JSON document, putting the outer braces and brackets out by
 * hand and serialising the binary's record and each function as separate small values.
 */
#include <nlohmann/json.hpp>

#include "exporters/formats.h"

namespace tessarin::exporters::detail {

void write_json(const database &db, const export_options &options, std::ostream &out) {
  using json = nlohmann::ordered_json;
  // An absent text becomes null, so its key is still written and stays distinct from an empty
  // string.
  auto text = [](const optional_text &s) { return s ? json(*s) : json(nullptr); };
  std::vector<exported_function> functions = listed_functions(db, options);
  // One function a line: large exports stream, and diff well.
  json binary;
  binary["name"] = source_property(db, "source_name");
  binary["sha256"] = source_property(db, "source_sha256");
  out << "{\"binary\": " << binary.dump(-1, ' ', false, json::error_handler_t::replace) << ",\n \"functions\": [";
  for (size_t i = 0; i < functions.size(); ++i) {
    const exported_function &f = functions[i];
    json j;
    j["start"] = f.start;
    j["end"] = f.end;
    j["name"] = listed_name(*f.meta, options);
    // Present only when demangling changed the name; without this key, the name is already the
    // stored one.
    if (options.demangle && j["name"] != f.meta->name) j["symbol"] = f.meta->name;
    j["comment"] = text(f.meta->comment);
    j["repeatable_comment"] = text(f.meta->repeatable_comment);
    // Text from a binary need not be UTF-8; JSON must be.
    out << (i ? ",\n  " : "\n  ") << j.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  // With no functions the array closes on its own line, as "functions": []}.
  out << (functions.empty() ? "]}\n" : "\n]}\n");
}

}  // namespace tessarin::exporters::detail
