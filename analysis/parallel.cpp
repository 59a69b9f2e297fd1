#include "analysis/parallel.h"

#include <algorithm>

#include "analysis/decoder.h"
#include "common/threads.h"

namespace tessarin::analysis {

void run_parallel(unsigned n, const std::function<void(unsigned)> &work, const progress_fn &progress,
                  const std::atomic<uint64_t> &done, uint64_t total) {
  auto tick = [&] { progress(std::min(done.load(std::memory_order_relaxed), total), total); };
  run_on_threads(n, work, progress ? std::function<void()>(tick) : nullptr);
}

std::vector<chunk> code_pass::chunks(const std::vector<function_plan> &plans, const std::vector<size_t> &which) const {
  uint64_t bytes = 0;
  auto estimate = [&](size_t i) {
    const function_plan &p = plans[i];
    return p.size ? p.size : std::min<uint64_t>(p.limit - p.start, 4096);
  };
  for (size_t i : which) bytes += estimate(i);
  const uint64_t target = std::max<uint64_t>(bytes / (uint64_t{threads_} * 16 + 1), 4096);
  std::vector<chunk> out;
  size_t begin = 0;
  uint64_t acc = 0;
  for (size_t k = 0; k < which.size(); ++k) {
    acc += estimate(which[k]);
    if (acc >= target || k + 1 == which.size()) {
      out.emplace_back(begin, k + 1);
      begin = k + 1;
      acc = 0;
    }
  }
  return out;
}

void code_pass::for_chunks(const std::vector<chunk> &cs, const std::function<void(size_t, code_walker &)> &per_chunk) {
  std::atomic<size_t> next{0};
  const unsigned n = static_cast<unsigned>(std::min<size_t>(threads_, cs.size()));
  if (n == 0) return;
  run_parallel(
      n,
      [&](unsigned) {
        auto dec = make_x86_decoder(is_64bit_);
        code_walker walker(*dec, rules_, flow_, is_64bit_);
        for (size_t c; (c = next.fetch_add(1)) < cs.size();) per_chunk(c, walker);
      },
      progress_, done_, total_);
}

}  // namespace tessarin::analysis
