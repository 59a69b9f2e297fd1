// The corpus file's readers over arbitrary bytes: open, totals, refusals,
// searches, every binary as export --from reads it, and a merge of it into
// a fresh corpus. A refusal is one line; nothing crashes, hangs or grows
// without bound.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "corpus/corpus.h"
#include "fuzz/fuzz_support.h"

namespace {

// A failure is one line; a call that fails ends what can be read.
bool ok(bool done, const std::string &error) {
  if (!done && (error.empty() || error.find('\n') != std::string::npos)) __builtin_trap();
  return done;
}

void read_all(const std::string &path) {
  using namespace tessarin::corpus;
  std::string error;
  std::unique_ptr<reader> in = reader::open(path, error);
  if (!ok(in != nullptr, error) || !ok(in->count(error).has_value(), error) ||
      !ok(in->refusals(error).has_value(), error))
    return;
  query_bounds bounds;
  bounds.max_time = std::chrono::milliseconds(2000);
  bounds.max_memory = uint64_t{256} << 20;
  ok(in->search({"", query_kind::fts, hit_order::path, 50}, error, bounds).has_value(), error);
  for (const char *query : {"a*", "name:main OR comment:\"x y\"", "NEAR(s* t*, 2)"})
    ok(in->search({query, query_kind::fts, hit_order::path, 50}, error, bounds).has_value(), error);
  std::string row_error;
  ok(in->for_each(
         [&](const binary_row &row, const std::vector<std::string> &) {
           if (row.status == binary_status::done) ok(database_from_row(row, row_error).has_value(), row_error);
           ok(in->find_binary(row.sha256, row_error).has_value(), row_error);
         },
         error),
     error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string path = tessarin::fuzz::write_input(data, size);
  const std::string merged = path + ".merged";
  // Nothing throws out of the corpus: every failure is an error line.
  read_all(path);
  std::string error;
  if (ok(tessarin::corpus::merge({path}, merged, error), error)) read_all(merged);
  for (const char *suffix : {"", "-wal", "-shm", "-journal"}) std::remove((merged + suffix).c_str());
  std::remove((path + "-wal").c_str());
  std::remove((path + "-shm").c_str());
  std::remove((path + "-journal").c_str());
  return 0;
}
