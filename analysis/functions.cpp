#include "analysis/functions.h"

#include <algorithm>
#include <iterator>

namespace tessarin::analysis {
namespace {

constexpr unsigned max_rounds = 64;

std::vector<function_plan> plan(const std::vector<function_entry> &functions, const address_map &map) {
  std::vector<function_plan> plans(functions.size());
  for (size_t i = 0; i < functions.size(); ++i) {
    const function_entry &f = functions[i];
    const mapped_range *r = map.find(f.start);
    uint64_t limit = r ? r->end : f.start;
    if (i + 1 < functions.size()) limit = std::min(limit, functions[i + 1].start);
    plans[i] = {f.start, f.size, limit};
  }
  return plans;
}

std::vector<function_entry> resolve_seeds(std::vector<function_entry> seeds) {
  std::stable_sort(seeds.begin(), seeds.end(), [](const function_entry &a, const function_entry &b) {
    return a.start != b.start ? a.start < b.start : a.rank < b.rank;
  });
  std::vector<function_entry> merged;
  for (auto &s : seeds) {
    if (!merged.empty() && merged.back().start == s.start) {
      function_entry &m = merged.back();
      if (m.name.empty() && !s.name.empty()) m.name = std::move(s.name);
      if (m.size == 0) m.size = s.size;
      continue;
    }
    merged.push_back(std::move(s));
  }
  std::vector<function_entry> out;
  for (auto &f : merged) {
    // Whatever was kept last starts below f; only it can enclose f.
    if (!out.empty() && out.back().size != 0 && f.start < out.back().start + out.back().size) {
      if (f.size == 0) continue;
      out.back().size = f.start - out.back().start;
    }
    out.push_back(std::move(f));
  }
  return out;
}

// The call and jump targets that start no function yet and lie inside no
// sized one; a jump into the code a known function was found to span is a
// branch of that function (a cold part going back), not a new one.
std::vector<function_entry> new_functions(std::vector<uint64_t> calls, std::vector<uint64_t> jumps,
                                          const std::vector<function_entry> &functions,
                                          const std::vector<uint64_t> &extents, const address_map &map) {
  auto enclosing = [&](uint64_t t) -> long {
    auto it = std::upper_bound(functions.begin(), functions.end(), t,
                               [](uint64_t v, const function_entry &f) { return v < f.start; });
    return it == functions.begin() ? -1 : static_cast<long>(it - functions.begin()) - 1;
  };
  std::vector<uint64_t> targets = std::move(calls);
  for (uint64_t t : jumps) {
    const long f = enclosing(t);
    if (f >= 0 && t < extents[static_cast<size_t>(f)]) continue;
    targets.push_back(t);
  }
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  std::vector<function_entry> added;
  for (uint64_t t : targets) {
    const mapped_range *r = map.find(t);
    if (!r || !r->executable) continue;
    const long i = enclosing(t);
    if (i >= 0) {
      const function_entry &f = functions[static_cast<size_t>(i)];
      if (f.start == t || (f.size != 0 && t < f.start + f.size)) continue;
    }
    added.push_back({t, 0, {}, rank_entry});
  }
  return added;
}

}  // namespace

std::vector<function_entry> seed_functions(std::vector<function_seed> &seeds, const reference_rules &rules) {
  std::vector<function_entry> in_code;
  in_code.reserve(seeds.size());
  for (auto &s : seeds) {
    uint64_t host;
    if (!rules.bias.to_host(s.address, host)) continue;
    const mapped_range *r = rules.map->find(host);
    if (!r || !r->executable) continue;
    in_code.push_back({host, s.size, std::move(s.name), s.rank});
  }
  seeds.clear();
  seeds.shrink_to_fit();
  return resolve_seeds(std::move(in_code));
}

std::vector<uint64_t> no_return_by_name(const std::vector<function_entry> &functions) {
  std::vector<uint64_t> out;
  for (const function_entry &f : functions)
    if (!f.name.empty() && is_no_return_name(f.name)) out.push_back(f.start);
  return out;
}

// Each round decodes only the functions the last one found. Sizes are never
// re-derived here; a function found to have no way out joins the ones that
// never return for the rounds after.
void discover_functions(std::vector<function_entry> &functions, const address_map &map, code_pass &pass,
                        flow_facts &flow) {
  flow.add(no_return_by_name(functions));
  std::vector<uint64_t> extents(functions.size());
  for (size_t i = 0; i < functions.size(); ++i) extents[i] = functions[i].start + functions[i].size;
  std::vector<size_t> todo(functions.size());
  for (size_t i = 0; i < todo.size(); ++i) todo[i] = i;
  for (unsigned round = 0; round < max_rounds && !todo.empty(); ++round) {
    const std::vector<function_plan> plans = plan(functions, map);
    const auto cs = pass.chunks(plans, todo);
    std::vector<std::vector<uint64_t>> calls(cs.size()), jumps(cs.size()), stuck(cs.size());
    pass.for_chunks(cs, [&](size_t c, code_walker &walker) {
      uint64_t bytes_done = 0;
      for (size_t k = cs[c].first; k < cs[c].second; ++k) {
        const function_plan &p = plans[todo[k]];
        const discovered d = walker.discover(p, calls[c], jumps[c]);
        extents[todo[k]] = std::max(extents[todo[k]], d.end);
        if (!d.returns) stuck[c].push_back(p.start);
        bytes_done += d.end - p.start;
      }
      pass.add_done(bytes_done / 2);
    });
    std::vector<uint64_t> call_targets, jump_targets, no_return;
    for (auto &v : calls) call_targets.insert(call_targets.end(), v.begin(), v.end());
    for (auto &v : jumps) jump_targets.insert(jump_targets.end(), v.begin(), v.end());
    for (auto &v : stuck) no_return.insert(no_return.end(), v.begin(), v.end());
    calls.clear();
    jumps.clear();
    flow.add(std::move(no_return));
    std::vector<function_entry> added =
        new_functions(std::move(call_targets), std::move(jump_targets), functions, extents, map);
    if (added.empty()) break;
    std::vector<function_entry> all;
    std::vector<uint64_t> all_extents;
    all.reserve(functions.size() + added.size());
    all_extents.reserve(functions.size() + added.size());
    todo.clear();
    size_t i = 0, j = 0;
    while (i < functions.size() || j < added.size()) {
      if (j < added.size() && (i == functions.size() || added[j].start < functions[i].start)) {
        todo.push_back(all.size());
        all_extents.push_back(added[j].start);
        all.push_back(std::move(added[j++]));
      } else {
        all_extents.push_back(extents[i]);
        all.push_back(std::move(functions[i++]));
      }
    }
    functions = std::move(all);
    extents = std::move(all_extents);
  }
}

decoded_functions decode_functions(const std::vector<function_entry> &functions, const address_map &map,
                                   code_pass &pass) {
  const std::vector<function_plan> plans = plan(functions, map);
  std::vector<size_t> all(functions.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;
  const auto cs = pass.chunks(plans, all);
  decoded_functions out;
  out.code.resize(cs.size());
  out.ends.assign(functions.size(), 0);
  out.item_count.assign(functions.size() + 1, 0);
  pass.for_chunks(cs, [&](size_t c, code_walker &walker) {
    uint64_t bytes_done = 0;
    decoded_code &code = out.code[c];
    for (size_t k = cs[c].first; k < cs[c].second; ++k) {
      size_t before = code.head_count();
      out.ends[k] = walker.emit(plans[k], code);
      out.item_count[k] = static_cast<uint32_t>(code.head_count() - before);
      bytes_done += out.ends[k] - plans[k].start;
    }
    pass.add_done(bytes_done);
  });
  return out;
}

}  // namespace tessarin::analysis
