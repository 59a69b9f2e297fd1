#include "analysis/emit.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <iterator>

#include "common/error.h"
#include "common/hex.h"
#include "common/threads.h"

namespace tessarin::analysis {

namespace {

// A read of a string's tail where the code copies the string, a load or
// two past a start of the same string it also reads (clang's 16-byte loads,
// gcc's 8-byte ones), refers to no string of its own: the reference goes,
// and so does a tail nothing else refers to.
void drop_copies(std::vector<decoded_code> &code, std::vector<string_item> &strings) {
  std::vector<decoded_code::copy_read> copies;
  for (const auto &c : code) copies.insert(copies.end(), c.copies.begin(), c.copies.end());
  if (copies.empty()) return;
  // The string each tail is of, by the tail's address.
  std::vector<std::pair<uint32_t, uint32_t>> tails;  // (tail, its string's start)
  uint64_t head = 0, head_end = 0;
  for (const string_item &s : strings) {
    if (s.ea < head_end)
      tails.emplace_back(s.ea, static_cast<uint32_t>(head));
    else
      head = s.ea, head_end = uint64_t{s.ea} + s.size;
  }
  auto tail_of = [&](uint32_t t) {
    auto it = std::lower_bound(tails.begin(), tails.end(), std::make_pair(t, uint32_t{0}));
    return it != tails.end() && it->first == t ? it : tails.end();
  };
  std::erase_if(copies, [&](const decoded_code::copy_read &c) {
    auto it = tail_of(c.target);
    return it == tails.end() || c.below < it->second;
  });
  if (copies.empty()) return;
  std::sort(copies.begin(), copies.end(),
            [](const auto &a, const auto &b) { return a.from != b.from ? a.from < b.from : a.target < b.target; });
  std::vector<uint32_t> left(tails.size(), 0);  // references left to each tail
  for (auto &c : code) {
    size_t kept = 0;
    for (size_t i = 0; i < c.ref_to.size(); ++i) {
      const uint32_t from = c.ref_from[i], to = c.ref_to[i];
      const auto it = std::lower_bound(copies.begin(), copies.end(), from,
                                       [](const decoded_code::copy_read &x, uint32_t f) { return x.from < f; });
      bool copy = false;
      for (auto k = it; k != copies.end() && k->from == from; ++k) copy |= k->target == to;
      if (copy) continue;
      if (to >= tails.front().first && to <= tails.back().first)
        if (auto t = tail_of(to); t != tails.end()) ++left[static_cast<size_t>(t - tails.begin())];
      c.ref_from[kept] = from;
      c.ref_to[kept] = to;
      ++kept;
    }
    c.ref_from.resize(kept);
    c.ref_to.resize(kept);
  }
  std::erase_if(strings, [&](const string_item &s) {
    auto it = tail_of(s.ea);
    return it != tails.end() && left[static_cast<size_t>(it - tails.begin())] == 0;
  });
}

constexpr uint32_t no_parent = UINT32_MAX;

// Per function, the one whose cold part it is, or no_parent: an unnamed
// function that one other function alone enters, and only by conditional
// jumps (gcc's hot and cold split, whose cold half a symbol names
// `parent.cold`).
std::vector<uint32_t> cold_parents(const decoded_functions &decoded, const std::vector<function_entry> &functions) {
  std::vector<uint32_t> out(functions.size(), no_parent);
  std::vector<std::pair<uint32_t, uint32_t>> exits;  // (target, from function)
  for (const auto &c : decoded.code)
    for (auto [from, target] : c.exits) exits.emplace_back(target, from);
  std::sort(exits.begin(), exits.end());
  exits.erase(std::unique(exits.begin(), exits.end()), exits.end());
  auto index_of = [&](uint64_t start) -> long {
    auto it = std::lower_bound(functions.begin(), functions.end(), start,
                               [](const function_entry &f, uint64_t s) { return f.start < s; });
    return it != functions.end() && it->start == start ? static_cast<long>(it - functions.begin()) : -1;
  };
  for (size_t k = 0; k < exits.size();) {
    size_t end = k;
    while (end < exits.size() && exits[end].first == exits[k].first) ++end;
    const long cold = index_of(exits[k].first);
    const long parent = end - k == 1 ? index_of(exits[k].second) : -1;
    if (cold >= 0 && parent >= 0 && cold != parent && functions[static_cast<size_t>(cold)].name == 0 &&
        decoded.item_count[static_cast<size_t>(parent)] != 0)
      out[static_cast<size_t>(cold)] = static_cast<uint32_t>(parent);
    k = end;
  }
  return out;
}

}  // namespace

std::vector<string_item> referenced_strings(std::vector<decoded_code> &code, const address_map &map,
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
  // A word is an address, where the binary marks none, when it points at
  // a function or at anything the code refers to.
  std::vector<uint32_t> known;
  known.reserve(all.size() + rules.known_starts.size());
  std::merge(all.begin(), all.end(), rules.known_starts.begin(), rules.known_starts.end(), std::back_inserter(known));
  string_rules with_known = rules;
  with_known.known_starts = known;
  auto &lengths = with_known.lengths;
  for (const auto &c : code) lengths.insert(lengths.end(), c.lengths.begin(), c.lengths.end());
  // A literal's whole length, should another use pass only its start.
  std::sort(lengths.begin(), lengths.end(), [](const auto &a, const auto &b) {
    return a.first != b.first ? a.first < b.first : a.second > b.second;
  });
  lengths.erase(std::unique(lengths.begin(), lengths.end(), [](const auto &a, const auto &b) { return a.first == b.first; }),
                lengths.end());
  std::vector<string_item> strings = find_strings(map, targets, with_known, wide_only);
  drop_copies(code, strings);
  return strings;
}

database emit_database(decoded_functions &decoded, std::vector<function_entry> &functions, function_names &names,
                       const std::vector<string_item> &strings, std::vector<segment> &segments, uint64_t bias,
                       const source_facts &source) {
  size_t code_items = 0, refs = 0;
  for (const auto &c : decoded.code) {
    code_items += c.head_count();
    refs += c.ref_to.size();
  }
  const std::vector<uint32_t> parents = cold_parents(decoded, functions);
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
  size_t si = 0, copied = 0, added = 0;
  auto add_string = [&](const string_item &s) {
    builder.add_item(s.ea, s.size, s.utf16 ? flag_utf16_string : s.utf32 ? flag_utf32_string : flag_string);
  };
  // A large table's columns take their pages on a helper a little ahead of
  // the copy, which would otherwise fault on each fresh page in turn; no
  // further ahead, or they would be resident beside the code not yet freed.
  std::atomic<size_t> filled{0};
  std::atomic<bool> stop{false};
  background_task populating;
  if (code_items >= trim_from_items)
    populating.start([&filled, &stop, rooms = builder.item_room(), total = code_items + strings.size()] {
      populate_room(rooms, &filled, total, &stop);
    });
  struct stopping {
    std::atomic<bool> &stop;
    ~stopping() { stop = true; }
  } stop_populating{stop};
  for (auto &c : decoded.code) {
    c.for_each_head([&](uint64_t ea, uint8_t length) {
      for (; si < strings.size() && strings[si].ea < ea; ++si) add_string(strings[si]);
      builder.add_item(static_cast<ea_t>(ea), length, flag_code);
    });
    added += c.head_count();
    filled.store(added + si, std::memory_order_relaxed);
    for (size_t i = 0; i < c.ref_from.size(); ++i) builder.add_xref(c.ref_from[i], c.ref_to[i], xref_kind::data);
    c = decoded_code{};
    if (++copied % trim_every == 0) malloc_trim(0);
  }
  stop = true;
  populating.join();
  for (; si < strings.size(); ++si) add_string(strings[si]);

  auto made_up = [&](size_t i) { return placeholder_name(functions[i].start + bias); };
  // The few cold parts' names first: the others' move into the database.
  std::map<size_t, std::string> cold_names;
  for (size_t i = 0; i < functions.size(); ++i)
    if (const uint32_t p = parents[i]; p != no_parent)
      cold_names[i] = (functions[p].name == 0 ? made_up(p) : names[functions[p].name]) + ".cold";
  for (size_t i = 0; i < functions.size(); ++i) {
    if (decoded.item_count[i] == 0) continue;
    function_meta meta;
    if (auto cold = cold_names.find(i); cold != cold_names.end())
      meta.name = std::move(cold->second);
    else
      meta.name = functions[i].name == 0 ? made_up(i) : std::move(names[functions[i].name]);
    builder.add_function(static_cast<ea_t>(functions[i].start), static_cast<ea_t>(decoded.ends[i]), std::move(meta));
  }
  for (auto &s : segments) builder.add_segment(std::move(s));

  std::string error;
  auto db = builder.build(error);
  if (!db) throw bad_file_error("analysis produced an inconsistent database: " + error);
  return std::move(*db);
}

}  // namespace tessarin::analysis
