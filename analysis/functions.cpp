#include "analysis/functions.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>

namespace tessarin::analysis {
namespace {

constexpr unsigned max_rounds = 64;

function_plan plan(const std::vector<function_entry> &functions, size_t i, const address_map &map) {
  const function_entry &f = functions[i];
  const mapped_range *r = map.find(f.start);
  uint64_t limit = r ? r->end : f.start;
  if (i + 1 < functions.size()) limit = std::min(limit, functions[i + 1].start);
  return {f.start, f.size, limit};
}

std::vector<function_plan> plan(const std::vector<function_entry> &functions, const address_map &map) {
  std::vector<function_plan> plans(functions.size());
  for (size_t i = 0; i < functions.size(); ++i) plans[i] = plan(functions, i, map);
  return plans;
}

// The plans of `which`, in its order: a late round of discovery plans a few
// of a hundred thousand functions.
std::vector<function_plan> plan(const std::vector<function_entry> &functions, const std::vector<size_t> &which,
                                const address_map &map) {
  std::vector<function_plan> plans(which.size());
  for (size_t k = 0; k < which.size(); ++k) plans[k] = plan(functions, which[k], map);
  return plans;
}

constexpr uint64_t outside = UINT64_MAX;  // a seed's host address when it lands in no code

// The seeds that land in code, at[i] the host address of seeds[i]: sorted,
// merged at one start, and cut or dropped where they overlap.
std::vector<function_entry> resolve_seeds(std::vector<function_seed> &seeds, const std::vector<uint64_t> &at,
                                          function_names &names) {
  // Sorted by key, the seeds' own order breaking a tie as a stable sort
  // would: small keys move, not the seeds with their names.
  struct key {
    uint64_t start;
    seed_rank rank;
    size_t index;
    bool operator<(const key &o) const {
      return start != o.start ? start < o.start : rank != o.rank ? rank < o.rank : index < o.index;
    }
  };
  std::vector<key> order;
  order.reserve(seeds.size());
  for (size_t i = 0; i < seeds.size(); ++i)
    if (at[i] != outside) order.push_back({at[i], seeds[i].rank, i});
  std::sort(order.begin(), order.end());
  std::vector<function_entry> out;
  out.reserve(order.size());
  auto place = [&out](function_entry &f) {
    // Whatever was kept last starts below f; only it can enclose f.
    if (!out.empty() && out.back().size != 0 && f.start < out.back().start + out.back().size) {
      if (f.size == 0) return;
      // An unwind entry inside a named function is a part of it (hand-written
      // code opens its frame a few instructions in, or splits it).
      if (f.name == 0 && out.back().name != 0 && f.rank > out.back().rank) return;
      out.back().size = f.start - out.back().start;
    }
    out.push_back(std::move(f));
  };
  // The best-ranked seed at one start, what the others there add merged in;
  // a name is its seed's place plus one until the names are moved out.
  function_entry pending{};
  bool have = false;
  for (const key &k : order) {
    function_seed &s = seeds[k.index];
    if (have && pending.start == k.start) {
      if (pending.name == 0 && !s.name.empty()) pending.name = static_cast<uint32_t>(k.index + 1);
      if (pending.size == 0) pending.size = s.size;
      continue;
    }
    if (have) place(pending);
    pending = {k.start, s.size, s.name.empty() ? 0 : static_cast<uint32_t>(k.index + 1), s.rank};
    have = true;
  }
  if (have) place(pending);
  names.assign(1, std::string());
  for (function_entry &f : out) {
    if (f.name == 0) continue;
    names.push_back(std::move(seeds[f.name - 1].name));
    f.name = static_cast<uint32_t>(names.size() - 1);
  }
  return out;
}

// The last function starting at or below t, or -1.
long enclosing(const std::vector<function_entry> &functions, uint64_t t) {
  auto it = std::upper_bound(functions.begin(), functions.end(), t,
                             [](uint64_t v, const function_entry &f) { return v < f.start; });
  return it == functions.begin() ? -1 : static_cast<long>(it - functions.begin()) - 1;
}

// In code, starting no function and inside no sized one.
bool starts_new_function(uint64_t t, const std::vector<function_entry> &functions, const address_map &map) {
  const mapped_range *r = map.find(t);
  if (!r || !r->executable) return false;
  const long i = enclosing(functions, t);
  if (i < 0) return true;
  const function_entry &f = functions[static_cast<size_t>(i)];
  return f.start != t && (f.size == 0 || t >= f.start + f.size);
}

// Sorted and unique, in no more room than that takes: a round holds every
// chunk's until its end.
void sort_unique(std::vector<uint64_t> &targets) {
  // Often sorted but for what a round appended.
  const auto tail = std::is_sorted_until(targets.begin(), targets.end());
  if (tail != targets.end()) {
    std::sort(tail, targets.end());
    std::inplace_merge(targets.begin(), tail, targets.end());
  }
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  targets.shrink_to_fit();
}

// Sorted, unique, and only those that may start a function: what a round's
// worker does with its calls while the functions stand still. Nearly all
// calls go to known functions.
void keep_new_targets(std::vector<uint64_t> &targets, const std::vector<function_entry> &functions,
                      const address_map &map) {
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  std::erase_if(targets, [&](uint64_t t) { return !starts_new_function(t, functions, map); });
  targets.shrink_to_fit();
}

// The call and jump targets that start no function yet and lie inside no
// sized one; a jump into the code a known function was found to span is a
// branch of that function (a cold part going back), not a new one.
std::vector<function_entry> new_functions(std::vector<uint64_t> calls, std::vector<uint64_t> jumps,
                                          const std::vector<function_entry> &functions,
                                          const std::vector<uint64_t> &extents, const address_map &map) {
  std::vector<uint64_t> targets = std::move(calls);
  for (uint64_t t : jumps) {
    const long f = enclosing(functions, t);
    if (f >= 0 && t < extents[static_cast<size_t>(f)]) continue;
    targets.push_back(t);
  }
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  std::vector<function_entry> added;
  for (uint64_t t : targets)
    if (starts_new_function(t, functions, map)) added.push_back({t, 0, 0, rank_entry});
  return added;
}

// mov edi, edi; push ebp; mov ebp, esp: the prologue a hot patch overwrites,
// which the unwind entry of such a function leaves out.
constexpr uint8_t hook_prologue[] = {0x8B, 0xFF, 0x55, 0x8B, 0xEC};

bool follows_hook_prologue(const mapped_range &r, uint64_t ea) {
  return ea >= r.start + sizeof hook_prologue && ea <= r.code_end &&
         std::memcmp(r.bytes + (ea - r.start) - sizeof hook_prologue, hook_prologue, sizeof hook_prologue) == 0;
}

std::vector<uint64_t> no_return_by_name(const std::vector<function_entry> &functions, const function_names &names) {
  std::vector<uint64_t> out;
  for (const function_entry &f : functions)
    if (f.name != 0 && is_no_return_name(names[f.name])) out.push_back(f.start);
  return out;
}

}  // namespace

std::vector<function_entry> seed_functions(std::vector<function_seed> &seeds, const reference_rules &rules,
                                           function_names &names, unsigned threads) {
  // Where each seed lands, on every core: the look before an unwind entry
  // brings the code's pages in, a few at a time.
  std::vector<uint64_t> at(seeds.size(), outside);
  const unsigned parts = static_cast<unsigned>(std::clamp<size_t>(seeds.size() / 4096, 1, std::max(threads, 1u)));
  auto place = [&](unsigned part) {
    const size_t end = seeds.size() * (part + 1) / parts;
    for (size_t i = seeds.size() * part / parts; i < end; ++i) {
      function_seed &s = seeds[i];
      uint64_t host;
      if (!rules.bias.to_host(s.address, host)) continue;
      const mapped_range *r = rules.map->find(host);
      if (!r || !r->executable) continue;
      if (s.rank == rank_unwind && s.size != 0 && follows_hook_prologue(*r, host)) {
        host -= sizeof hook_prologue;
        s.size += sizeof hook_prologue;
      }
      at[i] = host;
    }
  };
  if (parts == 1) {
    place(0);
  } else {
    const std::atomic<uint64_t> none{0};
    run_parallel(parts, place, {}, none, 0);
  }
  std::vector<function_entry> out = resolve_seeds(seeds, at, names);
  seeds.clear();
  seeds.shrink_to_fit();
  return out;
}

namespace {

struct discovery {
  std::vector<function_entry> &functions;
  std::vector<uint64_t> extents;  // per function: the end of what it was found to span
  std::vector<uint64_t> pointed;  // code addresses operands hold
  std::vector<uint64_t> cases;    // what the switches walked so far dispatch to; sorted by no_cases()
  // While functions are taken from data: the starts found since, which no
  // call from code known before vouches for, and those not yet checked.
  bool from_data = false;
  std::vector<uint64_t> unconfirmed, fresh;
  // The room of gaps no longer needed, for the next round's: a fresh
  // allocation as large as the functions' list each round is mostly page
  // faults.
  std::vector<std::pair<uint64_t, uint64_t>> spare_gaps;
};

// Adds functions to d in start order, none at the start of one there;
// returns where the added ones went. Merged in place from the back: the
// arrays are rebuilt only when they outgrow their room, not every round.
std::vector<size_t> add_functions(discovery &d, std::vector<function_entry> added) {
  size_t i = d.functions.size(), j = added.size(), k = i + j;
  d.functions.resize(k);
  d.extents.resize(k);
  std::vector<size_t> at(j);
  if (d.from_data)
    for (const function_entry &f : added)
      if (f.rank == rank_entry && f.name == 0 && f.size == 0) d.fresh.push_back(f.start);
  while (j > 0) {
    --k;
    if (i > 0 && d.functions[i - 1].start > added[j - 1].start) {
      --i;
      d.functions[k] = d.functions[i];
      d.extents[k] = d.extents[i];
    } else {
      --j;
      d.functions[k] = added[j];
      d.extents[k] = added[j].start;
      at[j] = k;
    }
  }
  return at;
}

// Each round decodes only the functions the last one found. Sizes are never
// re-derived here; a function found to have no way out joins the ones that
// never return for the rounds after.
void rounds(discovery &d, std::vector<size_t> todo, const address_map &map, code_pass &pass, flow_facts &flow,
            early_code *early) {
  for (unsigned round = 0; round < max_rounds && !todo.empty(); ++round) {
    const std::vector<function_plan> plans = plan(d.functions, todo, map);
    std::vector<size_t> in_order(todo.size());
    for (size_t k = 0; k < in_order.size(); ++k) in_order[k] = k;
    const auto cs = pass.chunks(plans, in_order);
    std::vector<std::vector<uint64_t>> calls(cs.size()), jumps(cs.size()), stuck(cs.size()), pointed(cs.size()),
        cases(cs.size());
    std::vector<early_code::chunk> emitted(early ? cs.size() : 0);
    std::vector<std::vector<early_code::piece>> pieces(emitted.size());
    pass.for_chunks(cs, [&](size_t c, code_walker &walker) {
      uint64_t bytes_done = 0;
      decoded_code *code = early ? &emitted[c].code : nullptr;
      for (size_t k = cs[c].first; k < cs[c].second; ++k) {
        const function_plan &p = plans[k];
        const bool keep = code && p.size != 0;
        if (keep) emitted[c].marks.push_back(code->here());
        const discovered found = walker.discover(p, calls[c], jumps[c], pointed[c], code, &cases[c]);
        if (keep) pieces[c].push_back({p.start, found.end, 0, static_cast<uint32_t>(pieces[c].size())});
        d.extents[todo[k]] = std::max(d.extents[todo[k]], found.end);
        if (!found.returns) stuck[c].push_back(p.start);
        bytes_done += found.end - p.start;
      }
      if (code) emitted[c].marks.push_back(code->here());
      keep_new_targets(calls[c], d.functions, map);
      sort_unique(jumps[c]);
      pass.add_done(bytes_done / 2);
    });
    if (early) {
      size_t total = early->pieces.size();
      for (const auto &v : pieces) total += v.size();
      early->pieces.reserve(total);
      for (size_t c = 0; c < emitted.size(); ++c) {
        for (early_code::piece &e : pieces[c]) e.chunk = static_cast<uint32_t>(early->chunks.size());
        early->pieces.insert(early->pieces.end(), pieces[c].begin(), pieces[c].end());
        early->chunks.push_back(std::move(emitted[c]));
      }
      // Only the first round has functions of known size.
      early = nullptr;
    }
    std::vector<uint64_t> call_targets, jump_targets, no_return;
    for (auto &v : calls) call_targets.insert(call_targets.end(), v.begin(), v.end());
    for (auto &v : jumps) jump_targets.insert(jump_targets.end(), v.begin(), v.end());
    for (auto &v : stuck) no_return.insert(no_return.end(), v.begin(), v.end());
    for (auto &v : pointed) d.pointed.insert(d.pointed.end(), v.begin(), v.end());
    for (auto &v : cases) d.cases.insert(d.cases.end(), v.begin(), v.end());
    flow.add(std::move(no_return));
    std::vector<function_entry> added =
        new_functions(std::move(call_targets), std::move(jump_targets), d.functions, d.extents, map);
    if (added.empty()) break;
    todo = add_functions(d, std::move(added));
  }
}

// The executable bytes no function spans, per code range.
std::vector<std::pair<uint64_t, uint64_t>> gaps(discovery &d, const address_map &map) {
  std::vector<std::pair<uint64_t, uint64_t>> out = std::move(d.spare_gaps);
  out.clear();
  // At most one before each function and one at each range's end.
  out.reserve(d.functions.size() + map.ranges().size());
  size_t f = 0;
  for (const mapped_range &r : map.ranges()) {
    if (!r.executable) continue;
    uint64_t at = r.start;
    for (; f < d.functions.size() && d.functions[f].start < r.code_end; ++f) {
      if (d.functions[f].start < r.start) continue;
      if (d.functions[f].start > at) out.emplace_back(at, d.functions[f].start);
      at = std::max(at, d.extents[f]);
    }
    if (at < r.code_end) out.emplace_back(at, r.code_end);
  }
  return out;
}

bool in_gap(const std::vector<std::pair<uint64_t, uint64_t>> &gs, uint64_t ea) {
  auto it = std::upper_bound(gs.begin(), gs.end(), ea,
                             [](uint64_t v, const std::pair<uint64_t, uint64_t> &g) { return v < g.first; });
  return it != gs.begin() && ea < (it - 1)->second;
}

// The gap holding ea, or gs.size().
size_t gap_of(const std::vector<std::pair<uint64_t, uint64_t>> &gs, uint64_t ea) {
  auto it = std::upper_bound(gs.begin(), gs.end(), ea,
                             [](uint64_t v, const std::pair<uint64_t, uint64_t> &g) { return v < g.first; });
  return it != gs.begin() && ea < (it - 1)->second ? static_cast<size_t>(it - gs.begin()) - 1 : gs.size();
}

// Keeps the values of v for which keep(walker, value), in order, checked on
// every core the pass has.
template <typename Keep>
void keep_starts(std::vector<uint64_t> &v, code_pass &pass, Keep &&keep) {
  const auto cs = pass.split(v.size(), [](size_t) { return 1; }, 256);
  std::vector<uint8_t> kept(v.size());
  pass.for_chunks(cs, [&](size_t c, code_walker &walker) {
    for (size_t i = cs[c].first; i < cs[c].second; ++i) kept[i] = keep(walker, v[i]);
  });
  size_t n = 0;
  for (size_t i = 0; i < v.size(); ++i)
    if (kept[i]) v[n++] = v[i];
  v.resize(n);
}

// Leaves out of candidates (sorted, in gaps) the cases of a switch: of one
// walked before, or of a candidate's, walked as far as its gap goes. A
// function reached only through data has its cases' addresses in data too,
// and taking them first would cut it into pieces. So would an address
// inside another candidate's body (data that marks a place in code, a
// loop's head after alignment): one its walk falls or branches back into.
void no_cases(std::vector<uint64_t> &candidates, const std::vector<std::pair<uint64_t, uint64_t>> &gs,
              discovery &d, code_pass &pass) {
  if (candidates.empty()) return;
  std::vector<function_plan> plans;
  plans.reserve(candidates.size());
  for (uint64_t c : candidates) plans.push_back({c, 0, gs[gap_of(gs, c)].second});
  // A gap's candidates in order, on one thread, each walk stopping where an
  // earlier one went: many candidates in a large gap of data would each
  // cross the rest of it again.
  std::vector<std::pair<size_t, size_t>> cs;
  for (size_t k = 0; k < plans.size(); ++k)
    if (k == 0 || plans[k].limit != plans[k - 1].limit)
      cs.emplace_back(k, k + 1);
    else
      cs.back().second = k + 1;
  std::vector<std::vector<uint64_t>> cases(cs.size()), inside(cs.size());
  pass.for_chunks(cs, [&](size_t c, code_walker &walker) {
    std::vector<uint64_t> calls, jumps, pointed;
    code_walker::entry_watch entries{&candidates, {}};
    code_walker::walked_heads walked{plans[cs[c].first].start, {}};
    walker.share_heads(&walked);
    for (size_t k = cs[c].first; k < cs[c].second; ++k) {
      walker.discover(plans[k], calls, jumps, pointed, nullptr, &cases[c], &entries);
      calls.clear();
      jumps.clear();
      pointed.clear();
    }
    walker.share_heads(nullptr);
    inside[c] = std::move(entries.entered);
  });
  // The trial walks' own cases count only for what they are tried against.
  std::vector<uint64_t> seen = d.cases;
  for (auto &v : cases) seen.insert(seen.end(), v.begin(), v.end());
  for (auto &v : inside) seen.insert(seen.end(), v.begin(), v.end());
  sort_unique(seen);
  std::erase_if(candidates, [&](uint64_t c) { return std::binary_search(seen.begin(), seen.end(), c); });
}

// Functions that nothing calls. From what the binary says of itself: the
// words its relocations mark that point into code no function spans (a
// function only a table reaches). Or, once everything else is known, the
// code after the padding that closes a gap between functions, when it
// decodes to a return or a jump (the runtime's own that only the loader
// calls, code only another module reaches): last, so that such code that
// runs on into the next function runs into a known one.
enum class uncalled_source { relocations, gaps };
// The values of `sorted` that lie in a gap, in one walk over both.
std::vector<uint64_t> in_gaps(const std::vector<uint64_t> &sorted, const std::vector<std::pair<uint64_t, uint64_t>> &gs) {
  std::vector<uint64_t> out;
  size_t g = 0;
  for (uint64_t v : sorted) {
    while (g < gs.size() && gs[g].second <= v) ++g;
    if (g == gs.size()) break;
    if (v >= gs[g].first) out.push_back(v);
  }
  return out;
}

// targets: what the binary's pointer slots hold, sorted and unique.
std::vector<function_entry> reached_through_data(discovery &d, const address_map &map, const reference_rules &rules,
                                                 code_pass &pass, uncalled_source source,
                                                 const std::vector<uint64_t> &targets) {
  auto gs = gaps(d, map);
  if (gs.empty()) return {};
  const uint64_t start_alignment = rules.modes ? 4 : 16;
  std::vector<uint64_t> pointed, after_padding;
  if (rules.pointers && source == uncalled_source::relocations) pointed = in_gaps(targets, gs);
  // What operands point at goes in the same round: each candidate's walk
  // stops at the next one's start, and code that runs on (a call that never
  // returns, not known as such) does not swallow a function found later.
  std::vector<uint64_t> operands;
  if (source == uncalled_source::relocations) {
    std::vector<uint64_t> seen = d.pointed;
    sort_unique(seen);
    for (uint64_t c : in_gaps(seen, gs))
      if (!std::binary_search(pointed.begin(), pointed.end(), c)) operands.push_back(c);
  }
  sort_unique(d.cases);
  keep_starts(pointed, pass, [&](code_walker &walker, uint64_t c) {
    return walker.plausible_start(c, start_check::may_trap) && !rules.pointers->marked(c);
  });
  keep_starts(operands, pass, [](code_walker &walker, uint64_t c) { return walker.plausible_start(c, start_check::loose); });
  pointed.insert(pointed.end(), operands.begin(), operands.end());
  std::sort(pointed.begin(), pointed.end());
  if (source == uncalled_source::gaps) {
    // Gap by gap, in runs of about equal length on every core; what each
    // run finds joins the others' in gap order.
    const auto runs = pass.split(gs.size(), [&](size_t g) { return gs[g].second - gs[g].first; }, 4096);
    std::vector<std::vector<uint64_t>> found(runs.size());
    pass.for_chunks(runs, [&](size_t run, code_walker &walker) {
      std::vector<uint64_t> last_heads, heads, jumped;
      for (size_t g = runs[run].first; g < runs[run].second; ++g) {
        const auto [start, end] = gs[g];
        // Functions nothing calls often come in runs (a library linked
        // whole): each one's walk says where the next may start.
        last_heads.clear();
        for (uint64_t at = start; at < end;) {
          uint64_t c = walker.past_padding(at, end);
          if (c == at && c % start_alignment != 0) {
            // A body that ends in a call that never returns may leave a few
            // bytes of code no path reaches before its padding.
            const uint64_t tail = walker.padding_after(at, end);
            if (tail == at) break;
            c = walker.past_padding(tail, end);
          }
          // A function follows padding, or starts aligned as a compiler puts
          // it (32-bit ARM's are packed on words).
          if (c >= end) break;
          if (rules.pointers && rules.pointers->marked(c)) break;
          if (!walker.plausible_start(c, start_check::reaches_end)) break;
          // Its body, not what its jumps reach: a tail jump over the
          // functions after it would hide them.
          const uint64_t reached = walker.body_end({c, 0, end}, &heads, &jumped);
          if (reached <= c) break;
          // Dead code of the function before, after its alignment, jumps
          // into that one's code where no function would start.
          // So does a jump back into the code of a function before the gap.
          const bool joins = std::any_of(jumped.begin(), jumped.end(), [&](uint64_t t) {
            if (walker.opens_function(t)) return false;
            if (t < start) {
              const long f = enclosing(d.functions, t);
              return f >= 0 && t > d.functions[static_cast<size_t>(f)].start && t < d.extents[static_cast<size_t>(f)];
            }
            return t > c && std::binary_search(last_heads.begin(), last_heads.end(), t);
          });
          if (joins) {
            std::vector<uint64_t> both;
            std::merge(last_heads.begin(), last_heads.end(), heads.begin(), heads.end(), std::back_inserter(both));
            last_heads = std::move(both);
          } else {
            found[run].push_back(c);
            last_heads.swap(heads);
          }
          at = reached;
        }
      }
    });
    for (const auto &v : found) after_padding.insert(after_padding.end(), v.begin(), v.end());
  }
  std::vector<uint64_t> candidates;
  std::merge(pointed.begin(), pointed.end(), after_padding.begin(), after_padding.end(), std::back_inserter(candidates));
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  no_cases(candidates, gs, d, pass);
  d.spare_gaps = std::move(gs);
  // A function whose walk took no byte leaves its start in a gap: it is not
  // found again, round after round.
  std::erase_if(candidates, [&](uint64_t c) {
    const long f = enclosing(d.functions, c);
    return f >= 0 && d.functions[static_cast<size_t>(f)].start == c;
  });
  std::vector<function_entry> out;
  for (uint64_t c : candidates) out.push_back({c, 0, 0, rank_entry});
  return out;
}

// What the rounds of the uncalled pass keep between them. A round's gaps
// lie within the last round's, and what a sweep or a start's check finds
// depends on the bytes alone, so each is done once.
struct uncalled_memo {
  bool data_read = false;
  std::vector<uint64_t> data_pointed;  // code addresses data holds, within the last round's gaps
  std::vector<std::pair<uint64_t, uint64_t>> gaps;
  // Per gap, its sweep's calls: call_targets[call_at[g], call_at[g + 1]).
  std::vector<size_t> call_at;
  std::vector<uint64_t> call_targets;
  // The starts checked, sorted, and whether each reads as one: a stripped
  // binary has a hundred thousand of them.
  std::vector<uint64_t> checked;
  std::vector<bool> plausible;
  sweep_memo paths;  // the first round's sweeps
};

// For code nothing calls: what data and operands point at, and what the
// code no function spans calls, wherever it lands in such code and reads
// as the start of a function.
std::vector<function_entry> uncalled_functions(discovery &d, const address_map &map, const reference_rules &rules,
                                               arch machine, code_pass &pass, uncalled_memo &memo) {
  auto gs = gaps(d, map);
  if (gs.empty()) return {};
  std::vector<uint64_t> candidates = std::move(d.pointed);
  d.pointed.clear();
  if (!memo.data_read) {
    memo.data_read = true;
    const uint64_t width = pointer_size(machine);
    const bool relocated = rules.pointers && rules.pointers->known;
    auto text_byte = [](uint8_t c) { return c >= 0x20 && c < 0x7F; };
    for (const mapped_range &r : map.ranges()) {
      if (r.executable) continue;
      const uint64_t first = (r.start + width - 1) / width * width;
      for (uint64_t a = first; a + width <= r.code_end; a += width) {
        uint64_t own = 0, host;
        const uint8_t *p = r.bytes + (a - r.start);
        std::memcpy(&own, p, width);
        // Kept only in this round's gaps, which hold every later round's: a
        // file of data alone holds millions of words that could be addresses.
        if (own == 0 || !rules.bias.to_host(own, host) || !in_gap(gs, host)) continue;
        // Where the binary marks its pointers, the others are none; where it
        // does not, a word that goes on the text before it is text.
        if (relocated ? !rules.pointers->marked(a) : a > r.start && text_byte(p[-1]) && text_byte(p[0])) continue;
        memo.data_pointed.push_back(host);
      }
    }
  } else {
    std::erase_if(memo.data_pointed, [&](uint64_t a) { return !in_gap(gs, a); });
  }
  candidates.insert(candidates.end(), memo.data_pointed.begin(), memo.data_pointed.end());

  // Each thread sweeps whole gaps, in runs of about equal length; a run's
  // calls and paths join the others' in gap order, as one sweep after
  // another would leave them.
  for (const auto &g : gs)
    if (const mapped_range *r = map.find(g.first)) memo.paths.prepare(*r);
  const auto swept = pass.split(gs.size(), [&](size_t g) { return gs[g].second - gs[g].first; }, 4096);
  std::vector<size_t> call_at(gs.size() + 1);
  std::vector<std::vector<uint64_t>> calls(swept.size());
  std::vector<sweep_memo::part> parts;
  parts.reserve(swept.size());
  for (size_t c = 0; c < swept.size(); ++c) parts.emplace_back(memo.paths);
  pass.for_chunks(swept, [&](size_t c, code_walker &walker) {
    std::vector<uint64_t> &targets = calls[c];
    for (size_t g = swept[c].first; g < swept[c].second; ++g) {
      call_at[g] = targets.size();
      auto seen = std::lower_bound(memo.gaps.begin(), memo.gaps.end(), gs[g]);
      if (seen != memo.gaps.end() && *seen == gs[g]) {
        const size_t s = static_cast<size_t>(seen - memo.gaps.begin());
        targets.insert(targets.end(), memo.call_targets.begin() + static_cast<ptrdiff_t>(memo.call_at[s]),
                       memo.call_targets.begin() + static_cast<ptrdiff_t>(memo.call_at[s + 1]));
      } else {
        walker.sweep(gs[g].first, gs[g].second, targets, &parts[c]);
      }
    }
  });
  std::vector<uint64_t> call_targets;
  {
    size_t total = 0;
    for (const auto &v : calls) total += v.size();
    call_targets.reserve(total);
  }
  for (size_t c = 0; c < swept.size(); ++c) {
    for (size_t g = swept[c].first; g < swept[c].second; ++g) call_at[g] += call_targets.size();
    call_targets.insert(call_targets.end(), calls[c].begin(), calls[c].end());
    calls[c] = {};
    memo.paths.join(parts[c]);
  }
  call_at[gs.size()] = call_targets.size();
  parts.clear();
  candidates.insert(candidates.end(), call_targets.begin(), call_targets.end());
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  std::erase_if(candidates, [&](uint64_t c) { return !in_gap(gs, c); });
  // The starts not checked before, on every core: kept and fresh per run of
  // candidates, joined in address order.
  const auto checks = pass.split(candidates.size(), [](size_t) { return 1; }, 256);
  std::vector<std::vector<uint64_t>> kept_in(checks.size()), fresh_in(checks.size());
  std::vector<std::vector<bool>> plausible_in(checks.size());
  pass.for_chunks(checks, [&](size_t c, code_walker &walker) {
    size_t at = static_cast<size_t>(std::lower_bound(memo.checked.begin(), memo.checked.end(),
                                                     candidates[checks[c].first]) - memo.checked.begin());
    for (size_t k = checks[c].first; k < checks[c].second; ++k) {
      const uint64_t a = candidates[k];
      while (at < memo.checked.size() && memo.checked[at] < a) ++at;
      bool plausible;
      if (at < memo.checked.size() && memo.checked[at] == a) {
        plausible = memo.plausible[at];
      } else {
        plausible = walker.plausible_start(a, start_check::loose);
        fresh_in[c].push_back(a);
        plausible_in[c].push_back(plausible);
      }
      if (plausible) kept_in[c].push_back(a);
    }
  });
  {
    std::vector<uint64_t> kept, fresh;
    std::vector<bool> fresh_plausible;
    for (size_t c = 0; c < checks.size(); ++c) {
      kept.insert(kept.end(), kept_in[c].begin(), kept_in[c].end());
      fresh.insert(fresh.end(), fresh_in[c].begin(), fresh_in[c].end());
      fresh_plausible.insert(fresh_plausible.end(), plausible_in[c].begin(), plausible_in[c].end());
    }
    candidates = std::move(kept);
    // Both sorted, none in both: merged into the memo in place, from the back.
    size_t i = memo.checked.size(), j = fresh.size(), k = i + j;
    memo.checked.resize(k);
    memo.plausible.resize(k);
    while (j > 0) {
      --k;
      if (i > 0 && memo.checked[i - 1] > fresh[j - 1]) {
        --i;
        memo.checked[k] = memo.checked[i];
        memo.plausible[k] = memo.plausible[i];
      } else {
        --j;
        memo.checked[k] = fresh[j];
        memo.plausible[k] = fresh_plausible[j];
      }
    }
  }
  memo.paths.replay();
  d.spare_gaps = std::move(memo.gaps);
  memo.gaps = std::move(gs);
  memo.call_at = std::move(call_at);
  memo.call_targets = std::move(call_targets);
  sort_unique(d.cases);
  no_cases(candidates, memo.gaps, d, pass);
  std::vector<function_entry> out;
  for (uint64_t c : candidates) out.push_back({c, 0, 0, rank_entry});
  return out;
}

// Functions found from data alone where a switch found since dispatches:
// cases of it, taken first (a dead function with a switch is found last,
// after what its jump table holds). They go, and the function before each
// run of them is walked again, now to its end; true when any went.
bool drop_case_functions(discovery &d, const address_map &map, code_pass &pass, flow_facts &flow) {
  sort_unique(d.cases);
  if (d.cases.empty()) return false;
  std::vector<function_entry> &fs = d.functions;
  std::vector<size_t> again;
  size_t kept = 0;
  for (size_t i = 0; i < fs.size(); ++i) {
    const function_entry &f = fs[i];
    const bool a_case = kept > 0 && f.rank == rank_entry && f.name == 0 && f.size == 0 &&
                        std::binary_search(d.cases.begin(), d.cases.end(), f.start);
    if (a_case) {
      if (again.empty() || again.back() != kept - 1) again.push_back(kept - 1);
      continue;
    }
    fs[kept] = fs[i];
    d.extents[kept] = d.extents[i];
    ++kept;
  }
  if (again.empty()) return false;
  fs.resize(kept);
  d.extents.resize(kept);
  rounds(d, std::move(again), map, pass, flow, nullptr);
  return true;
}

// The loop of drop_entered_functions over the functions, from any one it
// keeps on: what it drops after that depends on nothing before, so runs of
// it go to several threads and are joined in order. Only functions near a
// fresh one need a look; the rest are kept without one.
class entered_scan {
 public:
  entered_scan(const discovery &d, const address_map &map, const std::vector<size_t> &fresh_at, code_walker &walker)
      : fs_(d.functions), unconfirmed_(d.unconfirmed), map_(map), fresh_at_(fresh_at), walker_(walker),
        entries_{&d.unconfirmed, {}} {}

  // (function dropped, the one kept before it), in the loop's order.
  using drops = std::vector<std::pair<size_t, size_t>>;

  // From function p, kept.
  void kept_at(size_t p) {
    prev_ = p;
    walked_ = SIZE_MAX;
    next_ = static_cast<size_t>(std::lower_bound(fresh_at_.begin(), fresh_at_.end(), p) - fresh_at_.begin());
    prev_fresh_ = next_ < fresh_at_.size() && fresh_at_[next_] == p;
  }

  // Looks at function j, the one after the last looked at; true when it goes.
  bool step(size_t j, drops &out) {
    const bool fresh = fresh_at(j);
    auto keep = [&] {
      prev_ = j;
      prev_fresh_ = fresh;
      return false;
    };
    if (!(fresh || prev_fresh_) || !std::binary_search(unconfirmed_.begin(), unconfirmed_.end(), fs_[j].start))
      return keep();
    // Over this one, as far as the next, in its range: each walk stays
    // short however long a run of such functions is.
    const mapped_range *r = map_.find(fs_[prev_].start);
    uint64_t limit = r ? r->code_end : fs_[prev_].start;
    if (j + 1 < fs_.size()) limit = std::min(limit, fs_[j + 1].start);
    if (walked_ != prev_ || walked_to_ != limit) {
      walked_to_ = limit;
      entries_.entered.clear();
      walker_.discover({fs_[prev_].start, fs_[prev_].size, limit}, calls_, jumps_, pointed_, nullptr, nullptr,
                       &entries_);
      calls_.clear();
      jumps_.clear();
      pointed_.clear();
      sort_unique(entries_.entered);
      walked_ = prev_;
    }
    if (!std::binary_search(entries_.entered.begin(), entries_.entered.end(), fs_[j].start)) return keep();
    out.emplace_back(j, prev_);
    return true;
  }

  // Functions [from, to), the one before from kept or dropped as the scan
  // left it.
  void run(size_t from, size_t to, drops &out) {
    for (size_t j = from; j < to; ++j) {
      if (prev_ + 1 == j && !prev_fresh_ && !fresh_at(j)) {
        // Kept up to the next fresh one.
        j = std::min(next_ < fresh_at_.size() ? fresh_at_[next_] : fs_.size(), to) - 1;
        prev_ = j;
        prev_fresh_ = false;
        continue;
      }
      step(j, out);
    }
  }
  size_t last_kept() const { return prev_; }

 private:
  bool fresh_at(size_t j) {
    while (next_ < fresh_at_.size() && fresh_at_[next_] < j) ++next_;
    return next_ < fresh_at_.size() && fresh_at_[next_] == j;
  }

  const std::vector<function_entry> &fs_;
  const std::vector<uint64_t> &unconfirmed_;
  const address_map &map_;
  const std::vector<size_t> &fresh_at_;
  code_walker &walker_;
  std::vector<uint64_t> calls_, jumps_, pointed_;
  code_walker::entry_watch entries_;
  size_t prev_ = 0, walked_ = SIZE_MAX, next_ = 0;
  uint64_t walked_to_ = 0;
  bool prev_fresh_ = false;
};

// Functions found since data was asked that the walk of the function before
// them runs into: places in its body (a return address a table holds, a
// word of data that happens to point into code, mid-instruction), taken
// first when the function around them was found later. They go, and the
// function before each is walked again, now to its end.
void drop_entered_functions(discovery &d, const address_map &map, code_pass &pass, flow_facts &flow) {
  if (d.fresh.empty()) return;
  sort_unique(d.fresh);
  {
    // Merged in place from the back: a copy of the whole each time would
    // cost more than the few fresh ones are worth.
    std::vector<uint64_t> &u = d.unconfirmed;
    size_t i = u.size(), j = d.fresh.size(), k = i + j;
    u.resize(k);
    while (j > 0) {
      --k;
      if (i > 0 && u[i - 1] > d.fresh[j - 1])
        u[k] = u[--i];
      else
        u[k] = d.fresh[--j];
    }
    u.erase(std::unique(u.begin() + static_cast<ptrdiff_t>(i > 0 ? i - 1 : 0), u.end()), u.end());
  }
  std::vector<function_entry> &fs = d.functions;
  std::vector<size_t> fresh_at;
  for (auto it = fs.begin(); uint64_t a : d.fresh) {
    it = std::lower_bound(it, fs.end(), a, [](const function_entry &f, uint64_t v) { return f.start < v; });
    if (it != fs.end() && it->start == a) fresh_at.push_back(static_cast<size_t>(it - fs.begin()));
  }
  // Runs that begin at a fresh function, each scanned on its own as if the
  // one before were kept. Joined in order: where the scan so far ends on a
  // dropped one, or keeps one the run dropped, it goes on by itself until it
  // keeps one the run keeps too, and takes the run's from there.
  const auto groups = pass.split(fresh_at.size(), [](size_t) { return 1; }, 64);
  struct run_result {
    size_t from = 0, to = 0;
    entered_scan::drops dropped;
    size_t last_kept = 0;
  };
  std::vector<run_result> runs(groups.size());
  for (size_t c = 0; c < groups.size(); ++c) {
    runs[c].from = c == 0 ? 1 : std::max<size_t>(fresh_at[groups[c].first], 1);
    runs[c].to = c + 1 < groups.size() ? std::max<size_t>(fresh_at[groups[c + 1].first], 1) : fs.size();
  }
  pass.for_chunks(groups, [&](size_t c, code_walker &walker) {
    run_result &r = runs[c];
    entered_scan scan(d, map, fresh_at, walker);
    scan.kept_at(r.from - 1);
    scan.run(r.from, r.to, r.dropped);
    r.last_kept = scan.last_kept();
  });
  entered_scan::drops dropped_in_order;
  pass.for_chunks({{0, 1}}, [&](size_t, code_walker &walker) {
    entered_scan scan(d, map, fresh_at, walker);
    // The scan so far: done up to at, the last one it kept prev.
    size_t at = 1, prev = 0;
    auto by_function = [](const std::pair<size_t, size_t> &x, const std::pair<size_t, size_t> &y) {
      return x.first < y.first;
    };
    for (const run_result &r : runs) {
      auto in_step = [&] {
        return prev + 1 == at && (at == r.from || !std::binary_search(r.dropped.begin(), r.dropped.end(),
                                                                      std::make_pair(prev, size_t{0}), by_function));
      };
      if (at < r.to && !in_step()) {
        scan.kept_at(prev);
        do {
          if (!scan.step(at, dropped_in_order)) prev = at;
          ++at;
        } while (at < r.to && !in_step());
      }
      if (at >= r.to) continue;
      auto from = std::lower_bound(r.dropped.begin(), r.dropped.end(), std::make_pair(at, size_t{0}), by_function);
      dropped_in_order.insert(dropped_in_order.end(), from, r.dropped.end());
      at = r.to;
      prev = r.last_kept;
    }
  });
  std::vector<bool> dropped(fs.size(), false);
  std::vector<size_t> again;
  for (const auto &[j, prev] : dropped_in_order) {
    dropped[j] = true;
    if (again.empty() || again.back() != prev) again.push_back(prev);
  }
  d.fresh.clear();
  if (again.empty()) return;
  size_t kept = 0;
  for (size_t i = 0; i < fs.size(); ++i) {
    if (dropped[i]) continue;
    fs[kept] = fs[i];
    d.extents[kept] = d.extents[i];
    ++kept;
  }
  // Where the ones walked again went.
  size_t at = 0, seen = 0;
  for (size_t i = 0; i < dropped.size() && at < again.size(); ++i) {
    if (i == again[at]) again[at++] = seen;
    if (!dropped[i]) ++seen;
  }
  fs.resize(kept);
  d.extents.resize(kept);
  for (size_t i : again) d.extents[i] = fs[i].start + fs[i].size;
  rounds(d, std::move(again), map, pass, flow, nullptr);
}

// Stripped code: most of it called, seen by no symbol or unwind entry.
bool needs_uncalled_pass(const std::vector<function_entry> &functions, const std::vector<uint64_t> &extents,
                         const address_map &map) {
  for (const function_entry &f : functions)
    if (f.rank == rank_symbol || f.rank == rank_local_symbol || f.rank == rank_go_table) return false;
  uint64_t code = 0, spanned = 0;
  for (const mapped_range &r : map.ranges())
    if (r.executable) code += r.code_end - r.start;
  for (size_t i = 0; i < functions.size(); ++i)
    spanned += extents[i] - functions[i].start;
  return spanned < code / 10 * 9;
}

}  // namespace

void discover_functions(std::vector<function_entry> &functions, const function_names &names, const address_map &map,
                        const reference_rules &rules, arch machine, code_pass &pass, flow_facts &flow,
                        early_code *early) {
  flow.add(no_return_by_name(functions, names));
  discovery d{functions, {}, {}, {}, false, {}, {}, {}};
  d.extents.resize(functions.size());
  for (size_t i = 0; i < functions.size(); ++i) d.extents[i] = functions[i].start + functions[i].size;
  std::vector<size_t> todo(functions.size());
  for (size_t i = 0; i < todo.size(); ++i) todo[i] = i;
  rounds(d, std::move(todo), map, pass, flow, early);
  // Decided on what calls alone reach, as before data was asked.
  const bool uncalled = needs_uncalled_pass(functions, d.extents, map);
  // Sorted once: a large program's slots number millions, and each round
  // looked every one up among the gaps.
  std::vector<uint64_t> targets;
  if (rules.pointers) {
    for (uint32_t t : rules.pointers->target)
      if (t != host_pointer_slots::no_target) targets.push_back(t);
    sort_unique(targets);
  }
  auto through_data = [&](uncalled_source source) {
    for (unsigned data_round = 0; data_round < max_rounds; ++data_round) {
      std::vector<function_entry> added = reached_through_data(d, map, rules, pass, source, targets);
      if (added.empty()) break;
      rounds(d, add_functions(d, std::move(added)), map, pass, flow, nullptr);
      drop_case_functions(d, map, pass, flow);
      drop_entered_functions(d, map, pass, flow);
    }
  };
  d.from_data = true;
  through_data(uncalled_source::relocations);
  if (uncalled) {
    uncalled_memo memo;
    for (unsigned pass_round = 0; pass_round < max_rounds; ++pass_round) {
      std::vector<function_entry> added = uncalled_functions(d, map, rules, machine, pass, memo);
      if (added.empty()) break;
      rounds(d, add_functions(d, std::move(added)), map, pass, flow, nullptr);
      drop_entered_functions(d, map, pass, flow);
    }
  }
  through_data(uncalled_source::gaps);
}

namespace {
const std::vector<early_code::piece> no_pieces;
}  // namespace

decoded_functions decode_functions(const std::vector<function_entry> &functions, const address_map &map,
                                   code_pass &pass, early_code *early) {
  const std::vector<function_plan> plans = plan(functions, map);
  std::vector<size_t> all(functions.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;
  const auto cs = pass.chunks(plans, all);
  decoded_functions out;
  out.code.resize(cs.size());
  out.ends.assign(functions.size(), 0);
  out.item_count.assign(functions.size() + 1, 0);
  // An early chunk goes as soon as its last piece is taken: the code is not
  // held twice over.
  std::vector<std::atomic<size_t>> left(early ? early->chunks.size() : 0);
  for (size_t c = 0; c < left.size(); ++c) left[c] = early->chunks[c].marks.size() - 1;
  auto taken = [&](const early_code::piece &p) {
    if (left[p.chunk].fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    early_code::chunk &done = early->chunks[p.chunk];
    done.code = decoded_code{};
    done.marks = {};
  };
  pass.for_chunks(cs, [&](size_t c, code_walker &walker) {
    uint64_t bytes_done = 0;
    decoded_code &code = out.code[c];
    const std::vector<early_code::piece> &pieces = early ? early->pieces : no_pieces;
    auto piece = std::lower_bound(pieces.begin(), pieces.end(), plans[cs[c].first].start,
                                  [](const early_code::piece &e, uint64_t start) { return e.start < start; });
    for (size_t k = cs[c].first; k < cs[c].second; ++k) {
      size_t before = code.head_count();
      for (; piece != pieces.end() && piece->start < plans[k].start; ++piece) taken(*piece);
      const bool early_one = piece != pieces.end() && piece->start == plans[k].start;
      if (early_one && plans[k].size != 0 && walker.sized_end(plans[k]) == piece->end) {
        const early_code::chunk &from = early->chunks[piece->chunk];
        code.append(from.code, from.marks[piece->index], from.marks[piece->index + 1]);
        out.ends[k] = piece->end;
      } else {
        out.ends[k] = walker.emit(plans[k], code);
      }
      if (early_one) taken(*piece++);
      out.item_count[k] = static_cast<uint32_t>(code.head_count() - before);
      bytes_done += out.ends[k] - plans[k].start;
    }
    // Sets of targets: each chunk's made small here, on every core, before
    // the strings are looked for in all of them.
    for (auto *targets : {&code.not_strings, &code.utf16_only, &code.addressed}) {
      std::sort(targets->begin(), targets->end());
      targets->erase(std::unique(targets->begin(), targets->end()), targets->end());
    }
    pass.add_done(bytes_done);
  });
  if (early) *early = early_code{};
  return out;
}

}  // namespace tessarin::analysis
