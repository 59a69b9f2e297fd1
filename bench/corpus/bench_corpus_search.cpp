// A corpus search's cost: each query as text (the default) in both orders,
// the first 100 hits and the count of the rest, as `search` asks for them;
// a text shorter than three characters is read row by row.
//   bench_corpus_search CORPUS QUERY...
#include <chrono>
#include <cstdio>
#include <string>

#include "corpus/corpus.h"

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_corpus_search CORPUS QUERY...\n");
    return 2;
  }
  using namespace tessarin::corpus;
  reader in(argv[1]);
  std::printf("%llu functions\n", static_cast<unsigned long long>(in.count().functions));
  for (int i = 2; i < argc; ++i) {
    for (hit_order order : {hit_order::relevance, hit_order::path}) {
      auto start = std::chrono::steady_clock::now();
      search_result r = in.search({argv[i], query_kind::text, order, 100});
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      std::printf("%-32s %-9s %8.1f ms  %zu shown of %llu\n", argv[i], order == hit_order::path ? "path" : "relevance",
                  ms, r.hits.size(), static_cast<unsigned long long>(r.total));
    }
  }
}
