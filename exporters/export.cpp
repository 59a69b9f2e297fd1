/*
 * Picks which functions of a database an export carries, supplies the names, base address and
 * source line the writers print, and maps a format's name to its writer. A caller finds a row with
 * find_format and hands it to write_export, which calls the row's function pointer. That writer
 * then comes back to the detail helpers here for its functions, so both selections share one loop
 * and differ only in their predicate.
 */
#include "exporters/export.h"

#include <vector>

#include "demangle/demangle.h"
#include "exporters/formats.h"

namespace tessarin::exporters {
namespace detail {

namespace {

std::vector<exported_function> select(const database &db, bool (*keep)(const function_meta &)) {
  std::vector<exported_function> out;
  for (size_t i = 0; i < db.function_count(); ++i) {
    if (!keep(db.meta[i])) continue;
    // meta and areas run in parallel, one index per function. The row points into db.meta, so it
    // must not outlive the database or a change to that container.
    out.push_back({db.areas[i].start_ea + db.address_bias, db.areas[i].end_ea + db.address_bias, &db.meta[i]});
  }
  return out;
}

}  // namespace

std::vector<exported_function> listed_functions(const database &db, const export_options &options) {
  if (options.all_functions) return select(db, [](const function_meta &) { return true; });
  // A comment that is present but empty still counts here, whereas scripted_functions drops it.
  return select(db, [](const function_meta &m) { return m.comment.has_value() || m.repeatable_comment.has_value(); });
}

std::vector<exported_function> scripted_functions(const database &db) {
  return select(db, [](const function_meta &m) { return m.repeatable_comment && !m.repeatable_comment->empty(); });
}

uint64_t image_base(const database &db) {
  if (db.image_base) return *db.image_base;
  // Only the first segment is looked at, so a useful guess needs it to be the lowest. A biased
  // start of 0x401000 gives 0x400000. A recorded base is returned above without the bias being
  // added.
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

namespace {

constexpr export_format formats[] = {
    {"json", true, detail::write_json},
    {"csv", true, detail::write_csv},
    {"idapython", false, detail::write_idapython},
    {"ghidra", false, detail::write_ghidra},
    {"r2", false, detail::write_r2},
};

}  // namespace

std::span<const export_format> export_formats() { return formats; }

const export_format *find_format(std::string_view name) {
  for (const export_format &f : formats)
    if (f.name == name) return &f;
  return nullptr;
}

std::string format_names(bool listings_only, std::string_view last_separator) {
  std::vector<std::string_view> names;
  for (const export_format &f : formats)
    if (f.listing || !listings_only) names.push_back(f.name);
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    // The last separator brings its own spaces: with " or ", two names give "json or csv". A
    // single name gets no separator.
    if (i > 0) out += i + 1 == names.size() ? last_separator : std::string_view(", ");
    out += names[i];
  }
  return out;
}

void write_export(const database &db, const export_format &f, std::ostream &out, const export_options &options) {
  f.write(db, options, out);
}

}  // namespace tessarin::exporters
