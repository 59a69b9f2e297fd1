// What a corpus search finds: literal text anywhere in a name, comment or
// whole string, FTS5 queries on request, the order and the count beyond the
// limit; and the lookups of a binary by SHA-256 prefix and by path.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "corpus/corpus.h"
#include "tests/support/corpus_calls.h"
#include "tests/support/process.h"
#include "tests/support/scratch_dir.h"

namespace tessarin::testing {
namespace {

using corpus::query_kind;

corpus::function_row fn(uint64_t address, std::string name, std::optional<std::string> comment,
                        std::vector<std::string> strings) {
  return {address, std::move(name), 16, std::move(comment), std::move(strings)};
}

// One binary's functions, each holding what one kind of query must find.
corpus::binary_row texts() {
  corpus::binary_row row;
  row.sha256 = std::string(64, 'a');
  row.format = "PE";
  row.architecture = "x86";
  // The comment holds what the plug-in kept of the string: 63 bytes.
  const std::string key = "\\Registry\\Machine\\Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer\\Run";
  row.functions = {
      fn(0x1000, "autorun", "<\"" + key.substr(0, 63) + "\">", {key}),
      fn(0x1010, "fetch", std::nullopt, {"GET http://example.com/a?b=1 HTTP/1.0"}),
      fn(0x1020, "http_get", "<\"no scheme here\">", {}),
      fn(0x1030, "quoted", std::nullopt, {"say \"hi\" now"}),
      fn(0x1040, "percent", std::nullopt, {"100% sure"}),
      fn(0x1050, "plain", "<\"nothing special\">", {"Nothing Special"}),
  };
  return row;
}

std::set<std::string> names(const std::vector<corpus::hit> &hits) {
  std::set<std::string> out;
  for (const corpus::hit &h : hits) out.insert(h.function);
  return out;
}

class text_search : public ::testing::Test {
 protected:
  void SetUp() override {
    must ok;
    auto out = open_writer(path_);
    ok(out->add_binary(texts(), {dir_.file("bin/texts.exe")}, ok.error));
    corpus::binary_row other;
    other.sha256 = "ab" + std::string(62, '0');
    other.format = "ELF";
    other.functions = {fn(0x2000, "archive_archive", "<\"archive archive archive\">", {"archive"}),
                       fn(0x2010, "unpack", "<\"an archive among many other words of a long comment\">", {})};
    ok(out->add_binary(other, {"relative/other.so"}, ok.error));
    corpus::binary_row third;
    third.sha256 = "ab" + std::string(62, '1');
    third.format = "ELF";
    ok(out->add_binary(third, {dir_.file("bin/third.so"), "relative/\xC3\xA9t\xC3\xA9.so"}, ok.error));
  }
  scratch_dir dir_{"search"};
  std::string path_ = dir_.file("c.db");
};

TEST_F(text_search, text_is_found_as_it_is_anywhere_and_fts_queries_on_request) {
  auto in = open_reader(path_);
  must ok;
  const struct {
    const char *query;
    query_kind kind;
    std::set<std::string> found;
  } cases[] = {
      // Backslashes and a colon are text, not query syntax.
      {"Software\\Microsoft", query_kind::text, {"autorun"}},
      {"http://", query_kind::text, {"fetch"}},
      // Any case; beyond the comment's 63 bytes, in the whole string only.
      {"software\\microsoft", query_kind::text, {"autorun"}},
      {"Policies\\Explorer\\Run", query_kind::text, {"autorun"}},
      // Inside a word, and across names and strings.
      {"ttp", query_kind::text, {"fetch", "http_get"}},
      {"say \"hi\"", query_kind::text, {"quoted"}},
      {"nothing special", query_kind::text, {"plain"}},
      {"not there at all", query_kind::text, {}},
      // Under three characters: no trigram, read row by row, LIKE's own
      // characters taken as text.
      {"%", query_kind::text, {"percent"}},
      {"_g", query_kind::text, {"http_get"}},
      {"\"h", query_kind::text, {"quoted"}},
      // The query language, over the same index.
      {"Microsoft OR http_get", query_kind::fts, {"autorun", "http_get"}},
      {"name:http", query_kind::fts, {"http_get"}},
      {"strings:example NOT name:http", query_kind::fts, {"fetch"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.query);
    corpus::search_result r = ok(in->search({c.query, c.kind, corpus::hit_order::relevance, 0}, ok.error));
    EXPECT_EQ(names(r.hits), c.found);
    EXPECT_EQ(r.total, r.hits.size());
  }
  // The hit carries the whole strings.
  auto r = ok(in->search({"Explorer", query_kind::text, corpus::hit_order::path, 0}, ok.error));
  ASSERT_EQ(r.hits.size(), 1u);
  ASSERT_EQ(r.hits[0].strings.size(), 1u);
  EXPECT_GT(r.hits[0].strings[0].size(), 63u);
  EXPECT_TRUE(r.hits[0].strings[0].ends_with("\\Explorer\\Run")) << r.hits[0].strings[0];
  EXPECT_EQ(r.hits[0].path, dir_.file("bin/texts.exe"));

  // What FTS5 cannot read is the caller's mistake, not a damaged file.
  for (const char *bad : {"Software\\Microsoft", "http://", "\"unclosed"}) {
    SCOPED_TRACE(bad);
    std::string error;
    bool malformed = false;
    EXPECT_FALSE(in->search({bad, query_kind::fts, corpus::hit_order::relevance, 0}, error, {}, &malformed));
    EXPECT_TRUE(malformed);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error.find("corrupt"), std::string::npos) << error;
  }
}

TEST_F(text_search, relevance_comes_first_and_the_total_counts_what_the_limit_left_out) {
  auto in = open_reader(path_);
  must ok;
  auto best = ok(in->search({"archive", query_kind::text, corpus::hit_order::relevance, 1}, ok.error));
  ASSERT_EQ(best.hits.size(), 1u);
  EXPECT_EQ(best.hits[0].function, "archive_archive");
  EXPECT_EQ(best.total, 2u);
  auto by_path = ok(in->search({"archive", query_kind::text, corpus::hit_order::path, 0}, ok.error));
  ASSERT_EQ(by_path.hits.size(), 2u);
  EXPECT_EQ(by_path.total, 2u);
  EXPECT_EQ(by_path.hits[0].address, 0x2000u);
  EXPECT_EQ(by_path.hits[1].address, 0x2010u);
  // A short text, read row by row, counts the same way.
  auto short_text = ok(in->search({"e", query_kind::text, corpus::hit_order::relevance, 2}, ok.error));
  EXPECT_EQ(short_text.hits.size(), 2u);
  EXPECT_GT(short_text.total, 2u);
  // Nothing asked: every commented function.
  EXPECT_EQ(ok(in->search({"", query_kind::text, corpus::hit_order::relevance, 0}, ok.error)).total, 5u);
}

// A page under a limit: every match better than its last rank, and of the
// matches tied there those added first, the page in the order of the
// whole list (rank, then path); the total counts them all.
TEST(relevance_page, holds_the_best_and_the_first_added_of_a_tie) {
  scratch_dir dir{"relevance"};
  const std::string path = dir.file("c.db");
  must ok;
  {
    auto out = open_writer(path);
    // Added in this order: z, a, m tie on one string; "best" comes last.
    const char *paths[] = {"z.so", "a.so", "m.so"};
    for (int i = 0; i < 3; ++i) {
      corpus::binary_row row;
      row.sha256 = std::string(63, '0') + static_cast<char>('1' + i);
      row.format = "ELF";
      row.functions = {fn(0x1000, "f", "<\"needle in a haystack\">", {"needle in a haystack"})};
      ok(out->add_binary(row, {paths[i]}, ok.error));
    }
    corpus::binary_row best;
    best.sha256 = std::string(63, '0') + '9';
    best.format = "ELF";
    best.functions = {fn(0x2000, "needle", "<\"needle\">", {"needle"})};
    ok(out->add_binary(best, {"best.so"}, ok.error));
  }
  auto in = open_reader(path);
  auto paths_of = [](const corpus::search_result &r) {
    std::vector<std::string> out;
    for (const corpus::hit &h : r.hits) out.push_back(h.path);
    return out;
  };
  const struct {
    uint64_t limit;
    std::vector<std::string> paths;
  } cases[] = {
      {0, {"best.so", "a.so", "m.so", "z.so"}},
      {1, {"best.so"}},
      {2, {"best.so", "z.so"}},
      {3, {"best.so", "a.so", "z.so"}},
      {9, {"best.so", "a.so", "m.so", "z.so"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.limit);
    for (query_kind kind : {query_kind::text, query_kind::fts}) {
      auto r = ok(in->search({"needle", kind, corpus::hit_order::relevance, c.limit}, ok.error));
      EXPECT_EQ(paths_of(r), c.paths);
      EXPECT_EQ(r.total, 4u);
    }
  }
}

// Enough matches to be ranked in parts on several threads: the page is the
// whole ranking's first hits all the same (one binary, so equal ranks go by
// address there, as the rows were added).
TEST(relevance_page, of_many_matches_is_the_head_of_the_whole_ranking) {
  scratch_dir dir{"relevance_many"};
  const std::string path = dir.file("c.db");
  must ok;
  {
    auto out = open_writer(path);
    corpus::binary_row row;
    row.sha256 = std::string(64, 'c');
    row.format = "ELF";
    for (uint64_t i = 0; i < 40000; ++i)
      row.functions.push_back(fn(0x1000 + 16 * i, "", std::nullopt, {"needle " + std::string(i % 37, 'x')}));
    ok(out->add_binary(row, {"many.so"}, ok.error));
  }
  auto in = open_reader(path);
  const auto all = ok(in->search({"needle", query_kind::text, corpus::hit_order::relevance, 0}, ok.error));
  ASSERT_EQ(all.hits.size(), 40000u);
  for (uint64_t limit : {1u, 100u, 5000u}) {
    SCOPED_TRACE(limit);
    const auto page = ok(in->search({"needle", query_kind::text, corpus::hit_order::relevance, limit}, ok.error));
    EXPECT_EQ(page.total, 40000u);
    ASSERT_EQ(page.hits.size(), limit);
    for (size_t i = 0; i < limit; ++i) ASSERT_EQ(page.hits[i].address, all.hits[i].address) << i;
  }
}

TEST_F(text_search, the_table_shows_the_whole_string_a_hit_was_found_in) {
  const struct {
    const char *query;
    const char *shown;  // after the comment; empty: nothing
  } cases[] = {
      // Beyond the comment's 63 bytes: the string says why it is a hit.
      {"policies\\Explorer", "  in \"\\Registry\\Machine\\Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer\\Run\"\n"},
      {"example.com", "  in \"GET http://example.com/a?b=1 HTTP/1.0\"\n"},
      // In the comment, or the name: nothing more to show.
      {"Registry", "\">\n"},
      {"http_get", "\">\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.query);
    auto r = run_process({TESSARIN_EXE, "search", path_, c.query});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    ASSERT_EQ(split_lines(r.out).size(), 1u) << r.out;
    EXPECT_TRUE(r.out.ends_with(c.shown)) << r.out;
  }
}

TEST_F(text_search, a_binary_is_found_by_any_unique_prefix_of_its_digest_and_by_the_path_as_typed) {
  auto in = open_reader(path_);
  must ok;
  namespace fs = std::filesystem;
  const std::string here = fs::current_path().string();
  // Stored relative to where the batch ran: found as typed from there, or
  // as an absolute path.
  fs::create_directories(dir_.file("relative"));
  fs::current_path(dir_.path());
  const struct {
    std::string given;
    std::string sha256;  // empty: none
    size_t candidates;
  } cases[] = {
      {std::string(64, 'a'), std::string(64, 'a'), 1},
      {std::string(64, 'A'), std::string(64, 'a'), 1},
      {"aaaaaaaaaaaa", std::string(64, 'a'), 1},
      {"AAAA", std::string(64, 'a'), 1},
      {"ab0", "ab" + std::string(62, '0'), 1},
      {"AB1", "ab" + std::string(62, '1'), 1},
      {"ab", "", 2},  // two digests begin so: none is chosen
      {"abc", "", 0},
      {dir_.file("bin/texts.exe"), std::string(64, 'a'), 1},
      {"bin/texts.exe", std::string(64, 'a'), 1},
      {"./bin/../bin/texts.exe", std::string(64, 'a'), 1},
      {"relative/other.so", "ab" + std::string(62, '0'), 1},
      {dir_.file("relative/other.so"), "ab" + std::string(62, '0'), 1},
      {"bin/nothing.exe", "", 0},
      // A name of several bytes a character, stored relative.
      {dir_.file("relative/\xC3\xA9t\xC3\xA9.so"), "ab" + std::string(62, '1'), 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.given);
    corpus::binary_match m = ok(in->find_binary(c.given, ok.error));
    EXPECT_EQ(m.candidates, c.candidates);
    EXPECT_EQ(m.row ? m.row->sha256 : "", c.sha256);
  }
  EXPECT_EQ(ok(in->find_binary("bin/texts.exe", ok.error)).path, dir_.file("bin/texts.exe"));
  EXPECT_EQ(ok(in->find_binary("aaaa", ok.error)).path, "");
  fs::current_path(here);
}

}  // namespace
}  // namespace tessarin::testing
