#include "corpus/query.h"

#include <malloc.h>

#include <cctype>

#include "common/error.h"

namespace tessarin::corpus::detail {
namespace {

// The heap in use, as glibc counts it: the small blocks and the mapped ones.
uint64_t heap_in_use() {
  struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

bool is_word_byte(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }

std::string megabytes(uint64_t bytes) { return std::to_string(bytes >> 20) + " MB"; }

std::string seconds(std::chrono::milliseconds t) {
  if (t.count() % 1000 == 0) return std::to_string(t.count() / 1000) + " s";
  return std::to_string(t.count()) + " ms";
}

}  // namespace

size_t count_query_terms(std::string_view q) {
  size_t terms = 0;
  for (size_t i = 0; i < q.size();) {
    const auto c = static_cast<unsigned char>(q[i]);
    if (c == '"') {
      // A phrase: each of its words is a lookup; "" inside is a quote.
      bool in_word = false;
      for (++i; i < q.size(); ++i) {
        if (q[i] == '"') {
          if (i + 1 < q.size() && q[i + 1] == '"') {
            ++i;
            in_word = false;
            continue;
          }
          ++i;
          break;
        }
        const bool w = is_word_byte(static_cast<unsigned char>(q[i]));
        if (w && !in_word) ++terms;
        in_word = w;
      }
      continue;
    }
    if (c == '{') {
      // {name comment}: the columns a phrase is looked for in.
      while (i < q.size() && q[i] != '}') ++i;
      continue;
    }
    if (!is_word_byte(c)) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < q.size() && is_word_byte(static_cast<unsigned char>(q[end]))) ++end;
    const std::string_view word = q.substr(i, end - i);
    size_t next = end;
    while (next < q.size() && q[next] == ' ') ++next;
    const bool column = next < q.size() && q[next] == ':';
    if (!column && word != "AND" && word != "OR" && word != "NOT" && word != "NEAR") ++terms;
    i = end;
  }
  return terms;
}

void check_query_size(std::string_view query, const query_bounds &bounds) {
  if (query.size() > bounds.max_bytes)
    throw bad_file_error("query refused: " + std::to_string(query.size()) + " bytes, more than the " +
                         std::to_string(bounds.max_bytes) + " a query may have");
  if (size_t terms = count_query_terms(query); terms > bounds.max_terms)
    throw bad_file_error("query refused: " + std::to_string(terms) + " terms, more than the " +
                         std::to_string(bounds.max_terms) + " a query may have");
}

bounded_query::bounded_query(sqlite3 *db, const query_bounds &bounds)
    : db_(db), bounds_(bounds), started_(std::chrono::steady_clock::now()), heap_at_start_(heap_in_use()) {
  // FTS5 looks its terms up in statements of its own, each of which calls
  // this too: it is reached often even while one row takes long.
  sqlite3_progress_handler(db_, 1000, &bounded_query::check, this);
}

bounded_query::~bounded_query() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }

int bounded_query::check(void *self) {
  auto &b = *static_cast<bounded_query *>(self);
  if (b.met_) return 1;
  if (std::chrono::steady_clock::now() - b.started_ >= b.bounds_.max_time)
    b.met_ = "query stopped: it ran for " + seconds(b.bounds_.max_time) + ", as long as a query may";
  else if (uint64_t heap = heap_in_use(); heap > b.heap_at_start_ && heap - b.heap_at_start_ > b.bounds_.max_memory)
    b.met_ = "query stopped: it took " + megabytes(heap - b.heap_at_start_) + " of memory, more than the " +
             megabytes(b.bounds_.max_memory) + " a query may";
  return b.met_ ? 1 : 0;
}

void bounded_query::rethrow_if_stopped() const {
  if (met_) throw bad_file_error(*met_);
}

}  // namespace tessarin::corpus::detail
