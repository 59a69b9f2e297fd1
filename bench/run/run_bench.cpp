// A whole plug-in run over a generated database of realistic shape, next to a
// bare walk over the same heads and one that also asks each head for its
// first data reference: what the run costs beyond visiting them, and what
// the database costs per head in memory.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <random>

#include "engine/associate.h"
#include "kernel/kernel.h"
#include "plugin/run_driver.h"

namespace {

using namespace tessarin;

constexpr uint32_t function_count = 1'000'000;
constexpr uint32_t heads_per_function = 20;
constexpr uint32_t head_size = 4;
constexpr ea_t code_base = 0x00400000;
constexpr ea_t data_base = 0x08000000;

// How often a head references a string, other data or code, per 10,000 heads.
struct reference_mix {
  const char *name;
  int strings, other_data, code;
};

// Dense: one head in twenty references a string, as in small C programs.
// Measured: the densities of the analysed libLLVM-14 (0.63% of its heads
// reference a string, 1.03% other data).
constexpr reference_mix dense_mix{"dense", 500, 500, 1000};
constexpr reference_mix measured_mix{"measured", 63, 103, 1000};

// Strings come from a shared pool, a few referenced far more often than the
// rest, as in real programs.
database generate(const reference_mix &mix) {
  std::mt19937 rng(12345);
  database_builder b;
  const size_t heads = size_t{function_count} * heads_per_function;
  b.reserve(heads + 200'000, function_count, heads / 5);

  segment code{".text", code_base, std::vector<uint8_t>(heads * head_size, 0x90), true};
  segment data{".rdata", data_base, {}, false};

  constexpr uint32_t string_pool = 60'000;
  std::vector<ea_t> strings;
  std::uniform_int_distribution<int> length(3, 70), letter('a', 'z');
  for (uint32_t i = 0; i < string_pool; ++i) {
    ea_t ea = data_base + static_cast<ea_t>(data.bytes.size());
    int n = length(rng);
    for (int k = 0; k < n; ++k) data.bytes.push_back(static_cast<uint8_t>(k % 9 == 8 ? ' ' : letter(rng)));
    data.bytes.push_back(0);
    b.add_item(ea, static_cast<uint32_t>(n + 1), flag_string);
    strings.push_back(ea);
  }
  ea_t plain_data = data_base + static_cast<ea_t>(data.bytes.size());
  data.bytes.resize(data.bytes.size() + 4096, 0);
  b.add_item(plain_data, 4096, flag_data);

  std::uniform_int_distribution<int> per_10000(0, 9999);
  std::geometric_distribution<uint32_t> popular(0.001);
  for (uint32_t f = 0; f < function_count; ++f) {
    ea_t start = code_base + f * heads_per_function * head_size;
    for (uint32_t h = 0; h < heads_per_function; ++h) {
      ea_t ea = start + h * head_size;
      b.add_item(ea, head_size, flag_code);
      int p = per_10000(rng);
      if (p < mix.strings)
        b.add_xref(ea, strings[popular(rng) % string_pool], xref_kind::data);
      else if (p < mix.strings + mix.other_data)
        b.add_xref(ea, plain_data, xref_kind::data);
      else if (p < mix.strings + mix.other_data + mix.code)
        b.add_xref(ea, start, xref_kind::code);
    }
    b.add_function(start, start + heads_per_function * head_size, {"sub_" + std::to_string(f), {}, {}});
  }
  b.add_segment(std::move(code));
  b.add_segment(std::move(data));
  std::string error;
  auto db = b.build(error);
  if (!db) {
    std::fprintf(stderr, "generator: %s\n", error.c_str());
    std::exit(2);
  }
  return std::move(*db);
}

template <typename T>
size_t bytes_of(const std::vector<T> &v) {
  return v.capacity() * sizeof(T);
}

size_t database_bytes(const database &db) {
  size_t n = sizeof db;
  for (const auto &s : db.segments) n += sizeof s + s.bytes.capacity() + s.name.capacity();
  n += db.item_ea.memory_bytes() + db.item_size.memory_bytes() + db.item_flags.memory_bytes();
  n += bytes_of(db.areas) + bytes_of(db.meta);
  for (const auto &m : db.meta) {
    auto heap = [](const std::string &s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; };
    n += heap(m.name);
    // A comment is a string of its own, held by pointer.
    if (m.comment) n += sizeof(std::string) + heap(*m.comment);
    if (m.repeatable_comment) n += sizeof(std::string) + heap(*m.repeatable_comment);
  }
  n += bytes_of(db.xref_from) + bytes_of(db.xref_to) + bytes_of(db.xref_type);
  return n;
}

database &shared_db(const reference_mix &mix) {
  static database dense = generate(dense_mix);
  static database measured;
  if (&mix == &dense_mix) return dense;
  if (measured.item_count() == 0) measured = generate(measured_mix);
  return measured;
}

struct figures {
  double run_seconds = 0, walk_seconds = 0, reference_walk_seconds = 0, string_walk_seconds = 0;
};
figures dense_figures, measured_figures;
figures &figures_for(const reference_mix &mix) { return &mix == &dense_mix ? dense_figures : measured_figures; }

void clear_comments(database &db) {
  for (auto &m : db.meta) m.repeatable_comment.reset();
}

void BM_plugin_run(benchmark::State &state, const reference_mix &mix) {
  database &db = shared_db(mix);
  kernel::unattended_ui ui;
  double total = 0;
  int64_t written = 0;
  for (auto _ : state) {
    state.PauseTiming();
    clear_comments(db);
    comments_generated = 0;
    kernel::session session(db, &ui);
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    process_all_functions();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    written = comments_generated;
  }
  figures_for(mix).run_seconds = total / static_cast<double>(state.iterations());
  state.counters["comments"] = static_cast<double>(written);
  state.counters["heads/s"] = benchmark::Counter(static_cast<double>(db.item_count()) * static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}

// Walks every head of every function as the run does, `visit` called for
// each; the seconds of one walk, averaged over the iterations.
template <typename Visit>
double timed_head_walk(benchmark::State &state, const database &db, Visit &&visit) {
  double total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (const func_t &f : db.areas) {
      for (ea_t ea = f.start_ea; ea != BADADDR && ea < f.end_ea; ea = next_head(ea, f.end_ea)) visit(ea);
    }
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  return total / static_cast<double>(state.iterations());
}

void BM_bare_head_walk(benchmark::State &state, const reference_mix &mix) {
  database &db = shared_db(mix);
  kernel::session session(db, nullptr);
  uint64_t visited = 0;
  figures_for(mix).walk_seconds = timed_head_walk(state, db, [&](ea_t) { ++visited; });
  benchmark::DoNotOptimize(visited);
  state.counters["heads"] = static_cast<double>(visited / state.iterations());
}

// The walk with each head's first data reference asked for, as the run asks
// for it: the host calls every head costs the run, without its strings.
void BM_reference_walk(benchmark::State &state, const reference_mix &mix) {
  database &db = shared_db(mix);
  kernel::session session(db, nullptr);
  uint64_t referencing = 0;
  figures_for(mix).reference_walk_seconds = timed_head_walk(state, db, [&](ea_t ea) {
    xrefblk_t xb;
    if (xrefblk_t_first_from(&xb, ea, XREF_DATA)) ++referencing;
  });
  benchmark::DoNotOptimize(referencing);
  state.counters["referencing"] = static_cast<double>(referencing / state.iterations());
}

// The reference walk with each referenced string read as the run reads it
// (its flags, its end, its text): the host's whole share of the run, without
// the plug-in's own work on the strings.
void BM_string_walk(benchmark::State &state, const reference_mix &mix) {
  database &db = shared_db(mix);
  kernel::session session(db, nullptr);
  uint64_t read = 0;
  char buf[string_read_length + 1];
  figures_for(mix).string_walk_seconds = timed_head_walk(state, db, [&](ea_t ea) {
    xrefblk_t xb;
    if (!xrefblk_t_first_from(&xb, ea, XREF_DATA) || !is_string_item(get_flags_ex(xb.to, 1))) return;
    buf[0] = '\0';
    get_ascii_contents(xb.to, get_item_end(xb.to) - xb.to, 0, buf, string_read_length);
    read += static_cast<uint8_t>(buf[0]);
  });
  benchmark::DoNotOptimize(read);
}

BENCHMARK_CAPTURE(BM_bare_head_walk, dense, dense_mix)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_reference_walk, dense, dense_mix)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_string_walk, dense, dense_mix)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_plugin_run, dense, dense_mix)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_bare_head_walk, measured, measured_mix)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_reference_walk, measured, measured_mix)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_string_walk, measured, measured_mix)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_plugin_run, measured, measured_mix)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const reference_mix *mix : {&dense_mix, &measured_mix}) {
    const database &db = shared_db(*mix);
    const figures &f = figures_for(*mix);
    double per_head = static_cast<double>(database_bytes(db)) / static_cast<double>(db.item_count());
    std::printf("\n%s mix: functions %zu, heads %zu, references %zu\n", mix->name, db.function_count(),
                db.item_count(), db.xref_count());
    if (f.walk_seconds > 0)
      std::printf("  run / bare walk: %.2f (goal: at most 3)\n", f.run_seconds / f.walk_seconds);
    if (f.walk_seconds > 0 && f.reference_walk_seconds > 0)
      std::printf("  reference walk / bare walk: %.2f, run / reference walk: %.2f\n",
                  f.reference_walk_seconds / f.walk_seconds, f.run_seconds / f.reference_walk_seconds);
    if (f.reference_walk_seconds > 0 && f.string_walk_seconds > 0)
      std::printf("  string walk / reference walk: %.2f, run / string walk: %.2f\n",
                  f.string_walk_seconds / f.reference_walk_seconds, f.run_seconds / f.string_walk_seconds);
    std::printf("  database memory: %.1f bytes per head (goal: at most 64)\n", per_head);
  }
  return 0;
}
