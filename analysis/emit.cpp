#include "analysis/emit.h"

#include <malloc.h>

#include <algorithm>

#include "common/error.h"
#include "common/hex.h"

namespace tessarin::analysis {

std::vector<string_item> referenced_strings(const std::vector<decoded_code> &code, const address_map &map,
                                           const string_rules &rules) {
  std::vector<uint32_t> all, not_strings, utf16_only, addressed;
  for (const auto &c : code) {
    for (uint32_t t : c.ref_to) {
      const mapped_range *r = map.find(t);
      if (r && !r->executable) all.push_back(t);
    }
    not_strings.insert(not_strings.end(), c.not_strings.begin(), c.not_strings.end());
    utf16_only.insert(utf16_only.end(), c.utf16_only.begin(), c.utf16_only.end());
    addressed.insert(addressed.end(), c.addressed.begin(), c.addressed.end());
  }
  for (auto *v : {&all, &not_strings, &utf16_only, &addressed}) {
    std::sort(v->begin(), v->end());
    v->erase(std::unique(v->begin(), v->end()), v->end());
  }
  auto holds = [](const std::vector<uint32_t> &v, size_t &at, uint32_t t) {
    while (at < v.size() && v[at] < t) ++at;
    return at < v.size() && v[at] == t;
  };
  // Text is what code takes the address of, whatever else reads there;
  // failing that, what no reference shows to be something else.
  std::vector<uint32_t> targets, wide_only;
  targets.reserve(all.size());
  size_t at_none = 0, at_utf16 = 0, at_addressed = 0;
  for (uint32_t t : all) {
    const bool none = holds(not_strings, at_none, t);
    const bool utf16 = holds(utf16_only, at_utf16, t);
    if (holds(addressed, at_addressed, t) || (!none && !utf16)) {
      targets.push_back(t);
    } else if (!none) {
      targets.push_back(t);
      wide_only.push_back(t);
    }
  }
  return find_strings(map, targets, rules, wide_only);
}

database emit_database(decoded_functions &decoded, std::vector<function_entry> &functions, function_names &names,
                       const std::vector<string_item> &strings, std::vector<segment> &segments, uint64_t bias,
                       const source_facts &source) {
  size_t code_items = 0, refs = 0;
  for (const auto &c : decoded.code) {
    code_items += c.head_count();
    refs += c.ref_to.size();
  }
  database_builder builder;
  builder.reserve(code_items + strings.size(), functions.size(), refs);
  builder.set_auto_analysis_done(true);
  builder.set_address_bias(bias);
  builder.set_property("source_format", source.format);
  builder.set_property("machine", std::string(arch_name(source.machine)));
  builder.set_property("source_name", source.name);
  builder.set_image_base(source.image_base);

  // Code and strings live in different sections, so one merge keeps the
  // items sorted.
  // The decoded code is freed as it is copied, but its pages stay with the
  // allocator until handed back: hand them back every so often, so that the
  // builder's arrays grow into them instead of beside them.
  // Each trim walks every thread's heap: for a small binary's code it takes
  // longer than the little it could hand back is worth.
  constexpr size_t trim_from_items = size_t{1} << 20;
  const size_t trim_every = code_items >= trim_from_items ? std::max<size_t>(1, decoded.code.size() / 16) : SIZE_MAX;
  size_t si = 0, copied = 0;
  auto add_string = [&](const string_item &s) {
    builder.add_item(s.ea, s.size, s.utf16 ? flag_utf16_string : flag_string);
  };
  for (auto &c : decoded.code) {
    c.for_each_head([&](uint64_t ea, uint8_t length) {
      for (; si < strings.size() && strings[si].ea < ea; ++si) add_string(strings[si]);
      builder.add_item(static_cast<ea_t>(ea), length, flag_code);
    });
    for (size_t i = 0; i < c.ref_from.size(); ++i) builder.add_xref(c.ref_from[i], c.ref_to[i], xref_kind::data);
    c = decoded_code{};
    if (++copied % trim_every == 0) malloc_trim(0);
  }
  for (; si < strings.size(); ++si) add_string(strings[si]);

  for (size_t i = 0; i < functions.size(); ++i) {
    if (decoded.item_count[i] == 0) continue;
    function_meta meta;
    meta.name = functions[i].name == 0 ? "sub_" + hex(functions[i].start + bias).substr(2)
                                       : std::move(names[functions[i].name]);
    builder.add_function(static_cast<ea_t>(functions[i].start), static_cast<ea_t>(decoded.ends[i]), std::move(meta));
  }
  for (auto &s : segments) builder.add_segment(std::move(s));

  std::string error;
  auto db = builder.build(error);
  if (!db) throw bad_file_error("analysis produced an inconsistent database: " + error);
  return std::move(*db);
}

}  // namespace tessarin::analysis
