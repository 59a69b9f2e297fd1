// Corpus calls a test needs to succeed. Each call of the corpus returns its
// value or nullopt (false) with an error line; here a failure ends the test
// with that line instead:
//   must ok;
//   corpus::totals t = ok(in->count(ok.error));
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "corpus/corpus.h"

namespace tessarin::testing {

struct must {
  std::string error;

  template <typename T>
  T operator()(std::optional<T> result) {
    if (!result) fail();
    return std::move(*result);
  }
  template <typename T>
  std::unique_ptr<T> operator()(std::unique_ptr<T> result) {
    if (!result) fail();
    return result;
  }
  void operator()(bool done) {
    if (!done) fail();
  }

 private:
  [[noreturn]] void fail() const { throw std::runtime_error("corpus call failed: " + error); }
};

inline std::unique_ptr<corpus::reader> open_reader(const std::string &path) {
  must ok;
  return ok(corpus::reader::open(path, ok.error));
}

inline std::unique_ptr<corpus::writer> open_writer(const std::string &path) {
  must ok;
  return ok(corpus::writer::open(path, ok.error));
}

inline corpus::totals totals_of(corpus::reader &in) {
  must ok;
  return ok(in.count(ok.error));
}

inline void for_each_binary(corpus::reader &in,
                            const std::function<void(const corpus::binary_row &, const std::vector<std::string> &)> &visit) {
  must ok;
  ok(in.for_each(visit, ok.error));
}

// The hits of an FTS5 query, by path.
inline std::vector<corpus::hit> fts_hits(corpus::reader &in, const std::string &query, uint64_t limit = 0) {
  must ok;
  return ok(in.search({query, corpus::query_kind::fts, corpus::hit_order::path, limit}, ok.error)).hits;
}

// The binary of this SHA-256 or path; nullopt when none is.
inline std::optional<corpus::binary_row> binary_of(corpus::reader &in, const std::string &sha256_or_path) {
  must ok;
  return ok(in.find_binary(sha256_or_path, ok.error)).row;
}

}  // namespace tessarin::testing
