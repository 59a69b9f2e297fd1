// A corpus search's cost: each query as text (the default) in both orders,
// the first 100 hits and the count of the rest, as `search` asks for them;
// a text shorter than three characters is read row by row.
//   bench_corpus_search CORPUS QUERY...
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "corpus/corpus.h"

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_corpus_search CORPUS QUERY...\n");
    return 2;
  }
  using namespace tessarin::corpus;
  std::string error;
  std::unique_ptr<reader> in = reader::open(argv[1], error);
  std::optional<totals> t;
  if (!in || !(t = in->count(error))) {
    std::fprintf(stderr, "bench_corpus_search: %s\n", error.c_str());
    return 2;
  }
  std::printf("%llu functions\n", static_cast<unsigned long long>(t->functions));
  for (int i = 2; i < argc; ++i) {
    for (hit_order order : {hit_order::relevance, hit_order::path}) {
      auto start = std::chrono::steady_clock::now();
      std::optional<search_result> r = in->search({argv[i], query_kind::text, order, 100}, error);
      if (!r) {
        std::fprintf(stderr, "bench_corpus_search: %s\n", error.c_str());
        return 2;
      }
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      std::printf("%-32s %-9s %8.1f ms  %zu shown of %llu\n", argv[i], order == hit_order::path ? "path" : "relevance",
                  ms, r->hits.size(), static_cast<unsigned long long>(r->total));
    }
  }
}
