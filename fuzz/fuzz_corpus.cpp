// The corpus file's readers over arbitrary bytes: open, totals, refusals,
// searches, every binary as export --from reads it, and a merge of it into
// a fresh corpus. A refusal is one line; nothing crashes, hangs or grows
// without bound.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "corpus/corpus.h"
#include "fuzz/fuzz_support.h"

namespace {

void require_one_line(const std::exception &e) {
  std::string what = e.what();
  if (what.empty() || what.find('\n') != std::string::npos) __builtin_trap();
}

void read_all(const std::string &path) {
  tessarin::corpus::reader in(path);
  in.count();
  in.refusals();
  tessarin::corpus::query_bounds bounds;
  bounds.max_time = std::chrono::milliseconds(2000);
  bounds.max_memory = uint64_t{256} << 20;
  in.search("", 50, bounds);
  for (const char *query : {"a*", "name:main OR comment:\"x y\"", "NEAR(s* t*, 2)"}) {
    try {
      in.search(query, 50, bounds);
    } catch (const std::invalid_argument &e) {
      require_one_line(e);
    } catch (const tessarin::corpus::query_refused &e) {
      require_one_line(e);
    }
  }
  in.for_each([&](const tessarin::corpus::binary_row &row, const std::vector<std::string> &) {
    if (row.status == tessarin::corpus::binary_status::done) (void)tessarin::corpus::database_from_row(row);
    in.binary(row.sha256);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string path = tessarin::fuzz::write_input(data, size);
  const std::string merged = path + ".merged";
  try {
    read_all(path);
    tessarin::corpus::merge({path}, merged);
    read_all(merged);
  } catch (const std::bad_alloc &) {
    // Bounded by the fuzzer's own memory limit, which is what finds it.
  } catch (const std::exception &e) {
    require_one_line(e);
  }
  for (const char *suffix : {"", "-wal", "-shm", "-journal"}) std::remove((merged + suffix).c_str());
  std::remove((path + "-wal").c_str());
  std::remove((path + "-shm").c_str());
  std::remove((path + "-journal").c_str());
  return 0;
}
