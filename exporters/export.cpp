#include "exporters/export.h"

#include "demangle/demangle.h"
#include "exporters/formats.h"

namespace tessarin::exporters {
namespace detail {

namespace {

std::vector<exported_function> select(const database &db, bool (*keep)(const function_meta &)) {
  std::vector<exported_function> out;
  for (size_t i = 0; i < db.function_count(); ++i) {
    if (!keep(db.meta[i])) continue;
    out.push_back({db.areas[i].start_ea + db.address_bias, db.areas[i].end_ea + db.address_bias, &db.meta[i]});
  }
  return out;
}

}  // namespace

std::vector<exported_function> listed_functions(const database &db, const export_options &options) {
  if (options.all_functions) return select(db, [](const function_meta &) { return true; });
  return select(db, [](const function_meta &m) { return m.comment.has_value() || m.repeatable_comment.has_value(); });
}

std::vector<exported_function> scripted_functions(const database &db) {
  return select(db, [](const function_meta &m) { return m.repeatable_comment && !m.repeatable_comment->empty(); });
}

uint64_t image_base(const database &db) {
  if (db.image_base) return *db.image_base;
  if (db.segments.empty()) return 0;
  // Images are laid out from a 64 KiB-aligned base (PE requires it; ELF
  // executables use one), with headers or .interp just above it.
  return (db.segments.front().start + db.address_bias) & ~uint64_t{0xFFFF};
}

std::string source_property(const database &db, const char *key) {
  auto it = db.properties.find(key);
  return it == db.properties.end() ? std::string() : it->second;
}

std::string listed_name(const function_meta &meta, const export_options &options) {
  return options.demangle ? demangle::readable(meta.name) : meta.name;
}

std::string describe_source(const database &db) {
  auto name = db.properties.find("source_name");
  auto sha = db.properties.find("source_sha256");
  std::string out = name != db.properties.end() ? plain_text(name->second) : "the database";
  if (sha != db.properties.end()) out += " (sha256 " + plain_text(sha->second) + ")";
  return out;
}

}  // namespace detail

std::optional<format> parse_format(std::string_view name) {
  if (name == "json") return format::json;
  if (name == "csv") return format::csv;
  if (name == "idapython") return format::idapython;
  if (name == "ghidra") return format::ghidra;
  if (name == "r2") return format::r2;
  return std::nullopt;
}

void write_export(const database &db, format f, std::ostream &out, const export_options &options) {
  switch (f) {
    case format::json:
      return detail::write_json(db, options, out);
    case format::csv:
      return detail::write_csv(db, options, out);
    case format::idapython:
      return detail::write_idapython(db, out);
    case format::ghidra:
      return detail::write_ghidra(db, out);
    case format::r2:
      return detail::write_r2(db, out);
  }
}

}  // namespace tessarin::exporters
