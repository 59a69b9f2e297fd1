// Bounds on a full-text query over a corpus: a query comes from whoever
// runs the search, and a few hundred prefix terms can take minutes and a
// gigabyte. Every search path checks its query's size before it runs and
// runs it under a bounded_query, so each ends quickly with one line saying
// which bound it met.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "corpus/corpus.h"

namespace tessarin::corpus::detail {

// An FTS5 query SQLite cannot parse; what() is its reason.
struct malformed_query : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The terms of an FTS5 query, as its parser will look each up: bare words
// and the words of quoted phrases, not its operators or column names.
size_t count_query_terms(std::string_view query);

// Throws bad_file_error, one line saying which bound, when the query is
// longer or has more terms than allowed.
void check_query_size(std::string_view query, const query_bounds &bounds);

// While it lives, the connection's statements are interrupted once the
// query has run past its time, or the heap has grown past its memory,
// since the bounded_query was made.
class bounded_query {
 public:
  bounded_query(sqlite3 *db, const query_bounds &bounds);
  ~bounded_query();
  bounded_query(const bounded_query &) = delete;
  bounded_query &operator=(const bounded_query &) = delete;

  // After a step failed: throws bad_file_error, saying which bound it met,
  // if it was this that stopped it.
  void rethrow_if_stopped() const;

 private:
  static int check(void *self);

  sqlite3 *db_;
  query_bounds bounds_;
  std::chrono::steady_clock::time_point started_;
  uint64_t heap_at_start_;
  std::optional<std::string> met_;
};

}  // namespace tessarin::corpus::detail
