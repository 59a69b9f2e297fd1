// How long a corpus takes to answer real queries: strings picked at random
// from the corpus's own functions (a fixed seed, so two runs, and two
// corpora of the same files, ask the same),
// asked as `tessarin search` asks them (relevance, the first 100 hits and
// the count of the rest), each timed alone; the median, 90th and 99th
// percentiles and the slowest of each kind:
//   whole string  a string as it is, searched as text
//   substring     4 to 16 bytes from inside a string (three characters or
//                 more), as text
//   fts           two words of a string, an FTS5 query ("w1" "w2")
//
//   bench_corpus_queries CORPUS [COUNT]     (COUNT: queries a kind, default 200)
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "corpus/corpus.h"

namespace {

using tessarin::corpus::query_kind;

std::vector<std::string> split(const std::string &joined) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    size_t end = joined.find(tessarin::corpus::string_separator, at);
    out.push_back(joined.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) return out;
    at = end + 1;
  }
}

bool is_word_byte(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::vector<std::string> words_of(const std::string &s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    size_t end = i;
    while (end < s.size() && is_word_byte(static_cast<unsigned char>(s[end]))) ++end;
    if (end - i >= 3) out.push_back(s.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

size_t characters(const std::string &s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Cut at a character's start, never inside one.
size_t char_start(const std::string &s, size_t at) {
  while (at > 0 && at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
  return at;
}

struct query {
  std::string text;
  query_kind kind;
};

// `count` queries of each kind from strings of random functions.
std::vector<std::vector<query>> pick(const char *path, size_t count) {
  // As the program has it before SQLite's first use: statistics of every
  // allocation under one lock cost threads searching beside each other.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "bench_corpus_queries: cannot open %s\n", path);
    std::exit(2);
  }
  // By binary, in the order of their digests, and by function within it:
  // two corpora of the same files are asked the same, whatever order their
  // batches wrote them in.
  std::vector<std::pair<int64_t, int64_t>> runs;  // first function, functions
  sqlite3_stmt *list = nullptr, *row = nullptr;
  sqlite3_prepare_v2(db, "SELECT first_function, functions FROM binary WHERE functions > 0 ORDER BY sha256", -1, &list,
                     nullptr);
  while (sqlite3_step(list) == SQLITE_ROW) runs.emplace_back(sqlite3_column_int64(list, 0), sqlite3_column_int64(list, 1));
  sqlite3_finalize(list);
  sqlite3_prepare_v2(db, "SELECT strings FROM function WHERE id = ?1", -1, &row, nullptr);
  std::mt19937_64 random(22);
  std::vector<std::vector<query>> out(3);
  for (size_t tries = 0; !runs.empty() && tries < 100 * count * 3 &&
                         (out[0].size() < count || out[1].size() < count || out[2].size() < count);
       ++tries) {
    const auto &[first, n] = runs[random() % runs.size()];
    sqlite3_bind_int64(row, 1, first + static_cast<int64_t>(random() % static_cast<uint64_t>(n)));
    std::string joined;
    if (sqlite3_step(row) == SQLITE_ROW && sqlite3_column_type(row, 0) == SQLITE_TEXT)
      joined = reinterpret_cast<const char *>(sqlite3_column_text(row, 0));
    sqlite3_reset(row);
    if (joined.empty()) continue;
    std::vector<std::string> strings = split(joined);
    const std::string &s = strings[random() % strings.size()];
    // What one would type or paste: a line of text, not a table of bytes,
    // of three characters or more (a shorter one is no trigram, and is
    // looked for row by row).
    if (characters(s) < 4 || s.size() > 120 || std::any_of(s.begin(), s.end(), [](char c) {
          return static_cast<unsigned char>(c) < 0x20;
        }))
      continue;
    const size_t kind = tries % 3;
    if (out[kind].size() >= count) continue;
    if (kind == 0) {
      out[0].push_back({s, query_kind::text});
    } else if (kind == 1) {
      const size_t n = 4 + random() % 13;
      if (s.size() <= n) continue;
      const size_t from = char_start(s, random() % (s.size() - n));
      std::string part = s.substr(from, char_start(s, from + n) - from);
      if (characters(part) < 3) continue;
      out[1].push_back({part, query_kind::text});
    } else {
      std::vector<std::string> w = words_of(s);
      if (w.size() < 2) continue;
      const size_t first = random() % (w.size() - 1);
      out[2].push_back({"\"" + w[first] + "\" \"" + w[first + 1 + random() % (w.size() - 1 - first)] + "\"",
                        query_kind::fts});
    }
  }
  sqlite3_finalize(row);
  sqlite3_close(db);
  return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: bench_corpus_queries CORPUS [COUNT]\n");
    return 2;
  }
  const size_t count = argc == 3 ? std::strtoul(argv[2], nullptr, 10) : 200;
  const auto queries = pick(argv[1], count);
  std::string error;
  std::unique_ptr<tessarin::corpus::reader> in = tessarin::corpus::reader::open(argv[1], error);
  std::optional<tessarin::corpus::totals> totals;
  if (!in || !(totals = in->count(error))) {
    std::fprintf(stderr, "bench_corpus_queries: %s\n", error.c_str());
    return 2;
  }
  std::printf("%llu binaries, %llu functions\n", static_cast<unsigned long long>(totals->binaries),
              static_cast<unsigned long long>(totals->functions));
  std::printf("| queries | count | median | 90th percentile | 99th percentile | slowest | hits (median) |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  const char *names[] = {"whole string", "substring", "fts"};
  for (size_t k = 0; k < queries.size(); ++k) {
    std::vector<double> ms, hits;
    std::string slowest;
    double worst = 0;
    for (const query &q : queries[k]) {
      auto start = std::chrono::steady_clock::now();
      auto r = in->search({q.text, q.kind, tessarin::corpus::hit_order::relevance, 100}, error);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      if (!r) {
        std::fprintf(stderr, "bench_corpus_queries: %s: %s\n", q.text.c_str(), error.c_str());
        return 2;
      }
      hits.push_back(static_cast<double>(r->total));
      if (ms.back() > worst) {
        worst = ms.back();
        slowest = q.text;
      }
    }
    std::printf("| %s | %zu | %.1f ms | %.1f ms | %.1f ms | %.1f ms | %.0f |\n", names[k], ms.size(),
                percentile(ms, 0.5), percentile(ms, 0.9), percentile(ms, 0.99), worst, percentile(hits, 0.5));
    std::fprintf(stderr, "slowest %s: %s\n", names[k], slowest.c_str());
  }
}
