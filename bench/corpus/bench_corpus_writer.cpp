// The writer's cost, without the analysis that feeds it in a batch: every
// row of a corpus (one a batch made) read into memory first, then added to
// a new corpus file one binary at a time, as the batch's writer does. The
// full-text index is built meanwhile on a thread of the writer's own.
//   bench_corpus_writer CORPUS OUTPUT     (OUTPUT must not exist)
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "corpus/corpus.h"

namespace {

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_corpus_writer CORPUS OUTPUT\n");
    return 2;
  }
  struct stat st {};
  if (::stat(argv[2], &st) == 0) {
    std::fprintf(stderr, "bench_corpus_writer: %s exists\n", argv[2]);
    return 2;
  }
  std::vector<std::pair<tessarin::corpus::binary_row, std::vector<std::string>>> rows;
  size_t functions = 0;
  std::string error;
  auto fail = [&] {
    std::fprintf(stderr, "bench_corpus_writer: %s\n", error.c_str());
    return 2;
  };
  auto in = tessarin::corpus::reader::open(argv[1], error);
  if (!in || !in->for_each(
                 [&](const auto &row, const auto &paths) {
                   functions += row.functions.size();
                   rows.emplace_back(row, paths);
                 },
                 error))
    return fail();
  auto start = std::chrono::steady_clock::now();
  double cpu = cpu_seconds();
  double rows_written = 0;
  {
    auto out = tessarin::corpus::writer::open(argv[2], error);
    if (!out) return fail();
    for (const auto &[row, paths] : rows)
      if (!out->add_binary(row, paths, error)) return fail();
    rows_written = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!out->close(error)) return fail();
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::stat(argv[2], &st);
  // The close: the full-text index finished and put in place, the sync.
  std::printf("%zu binaries, %zu functions: %.1f s (rows %.1f s, close %.1f s), %.1f CPU-s, %.1f MB\n", rows.size(),
              functions, wall, rows_written, wall - rows_written, cpu_seconds() - cpu,
              static_cast<double>(st.st_size) / 1e6);
}
