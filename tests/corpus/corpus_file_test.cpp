// A corpus file that may come from anyone: a schema that is not this
// version's, queries that would run without bound, names SQLite takes for
// something else, and failures named for what they are.
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corpus/corpus.h"
#include "corpus/query.h"
#include "tests/support/corpus_calls.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/unprivileged.h"

namespace tessarin::testing {
namespace {

namespace fs = std::filesystem;

// Runs the built program as a process of its own, so the tests see what a user sees: exit status,
// stdout and stderr. args starts with the command, as the program's path is put in front here.
process_result tessarin(std::vector<std::string> args) {
  args.insert(args.begin(), TESSARIN_EXE);
  return run_process(args);
}

// Digests of the right length, 64 hex digits, that no real file stands behind. The two differ in
// every digit, so a prefix tells them apart.
const std::string sha_a(64, 'a'), sha_b(64, 'b');

// A small corpus written through the writer: two binaries, a few named and
// commented functions, one with text meant for a terminal.
void make_corpus(const std::string &path) {
  must ok;
  auto out = open_writer(path);
  for (const std::string &sha : {sha_a, sha_b}) {
    corpus::binary_row row;
    row.sha256 = sha;
    row.format = "ELF";
    row.architecture = "x86-64";
    row.size = 4096;
    row.image_base = "0x400000";
    row.source_name = "prog_" + sha.substr(0, 1);
    // The addresses run from 0x1000 to 0x1270 and so stay clear of the one at 0x2000. Both
    // binaries get the same forty, which is where the 80 hits for open* come from further down.
    for (uint64_t i = 0; i < 40; ++i)
      row.functions.push_back({0x1000 + 16 * i, "open_archive_" + std::to_string(i), 16,
                               "\"opening the archive " + std::to_string(i) + "\"", {}});
    // The comment carries the control character U+009B and the direction marks U+202E and U+2066
    // in UTF-8. The literal is broken after an escape where the next letter is itself a hex digit,
    // since "\x9B31" would be read as one longer escape.
    row.functions.push_back({0x2000, "hostile", 8, std::string("\"a\xC2\x9B" "31mred\xE2\x80\xAE" "evil\xE2\x81\xA6x\""), {}});
    ok(out->add_binary(row, {"/bin/" + row.source_name}, ok.error));
  }
  ok(out->close(ok.error));
}

// Opens and closes a connection of its own, so the next call parses the schema as this one left it
// on disk. A failed ASSERT leaves only this function, not the test that called it.
void edit(const std::string &path, const std::string &sql) {
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char *error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "") << "\n" << sql;
  sqlite3_free(error);
  sqlite3_close(db);
}

// Each test gets a fresh directory with its own good.db, so one that edits files cannot disturb
// another. The empty directory is input for a batch that finds nothing to analyse.
class corpus_file : public ::testing::Test {
 protected:
  void SetUp() override {
    make_corpus(dir_.file("good.db"));
    fs::create_directory(dir_.file("empty"));
  }
  scratch_dir dir_{"corpus-file"};
};

TEST_F(corpus_file, a_schema_that_is_not_this_versions_is_refused_before_any_row_is_read) {
  struct hostile {
    const char *name;
    std::vector<std::string> edits;  // each on a connection of its own
  };
  // Where a case sets writable_schema, an UPDATE rewrites the stored CREATE text itself. That
  // reaches states ordinary statements would not produce, such as a filled comment column turned
  // into a generated one.
  const hostile cases[] = {
      // Every read of a comment would build 40 MB.
      {"generated_column",
       {"PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = replace(sql, 'comment TEXT', "
        "'c0 TEXT, comment TEXT AS (c0 || printf(''%.*c'', 40000000, ''x''))') WHERE name = 'function';"}},
      {"fts4_table", {"CREATE VIRTUAL TABLE other USING fts4(x);"}},
      {"fts5_over_another_table",
       {"DROP TABLE function_text; CREATE VIRTUAL TABLE function_text USING fts5(name, comment, "
        "content='binary', content_rowid='id', columnsize=0);"}},
      // Without its unique index, each binary twice: the totals double.
      {"duplicate_binaries",
       {"PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = replace(sql, 'sha256 TEXT NOT NULL UNIQUE', "
        "'sha256 TEXT NOT NULL') WHERE name = 'binary'; DELETE FROM sqlite_schema WHERE name = "
        "'sqlite_autoindex_binary_1';",
        "INSERT INTO binary SELECT id + 100, sha256, format, architecture, size, status, reason, functions, comments, "
        "analysis_ms, address_bias, image_base, source_name, first_function FROM binary;"}},
      {"trigger", {"CREATE TRIGGER t AFTER INSERT ON path BEGIN DELETE FROM binary; END;"}},
      {"view", {"CREATE VIEW extra AS SELECT * FROM function, function, function;"}},
      {"our_view_rewritten",
       {"DROP VIEW function_content; CREATE VIEW function_content (id, name, comment) AS SELECT f.id, "
        "printf('%.*c', 40000000, 'x'), f.comment FROM function AS f;"}},
      {"extra_index", {"CREATE INDEX by_comment ON function (comment);"}},
      {"missing_index", {"DROP INDEX path_of_binary;"}},
  };
  for (const hostile &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir_.file(std::string(c.name) + ".db");
    fs::copy_file(dir_.file("good.db"), file);
    // The order counts for duplicate_binaries: its INSERT passes only on a connection that has
    // read the schema without UNIQUE and without the automatic index. On the first connection the
    // old constraint would still hold.
    for (const std::string &sql : c.edits) edit(file, sql);
    const std::string before = read_file(file);
    // The file stands as the source in some commands and as the target in others. The batch has no
    // binaries to add, so its refusal must come from opening the target, not from a later write.
    const std::vector<std::vector<std::string>> commands = {
        {"search", file, "archive"},
        {"search", file},
        {"corpus", file},
        {"merge", file, "-o", dir_.file("out.db")},
        {"merge", dir_.file("good.db"), "-o", file},
        {"export", "--from", file, "--binary", sha_a, "--format", "json"},
        {"batch", dir_.file("empty"), "-o", file},
    };
    for (const auto &command : commands) {
      SCOPED_TRACE(command[0]);
      auto r = tessarin(command);
      EXPECT_EQ(r.exit_status, 2);
      ASSERT_EQ(split_lines(r.err).size(), 1u) << r.err;
      EXPECT_NE(r.err.find("not a Tessarin corpus file"), std::string::npos) << r.err;
      EXPECT_TRUE(r.out.empty());
      // The bytes were read after the edits and before the first command. The commands share one
      // file, so a change made by any of them would show here at once.
      EXPECT_EQ(read_file(file), before);
    }
    EXPECT_FALSE(fs::exists(dir_.file("out.db")));
  }
  // The untouched file passes the same check.
  auto r = tessarin({"corpus", dir_.file("good.db")});
  // good.db was also the source of every refused merge, and it still opens with both its binaries.
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("2 binaries (2 done"), std::string::npos) << r.out;
}

TEST_F(corpus_file, costly_queries_end_at_once_with_the_bound_they_met) {
  auto repeat = [](const std::string &term, const std::string &between, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += (i ? between : "") + term;
    return out;
  };
  // Lengths are 11996, 5999, 2999 and 1508 bytes. The second and third are the same kind of query
  // on either side of the byte limit, so the shorter one gets as far as the count of terms. The
  // second has too many terms as well, but the length is what it is refused for.
  const std::pair<std::string, const char *> cases[] = {
      {repeat("s*", " OR ", 2000), "bytes"},
      {repeat("e*", " ", 2000), "bytes"},
      {repeat("e*", " ", 1000), "terms"},
      {"NEAR(" + repeat("a*", " ", 500) + ", 1)", "terms"},
  };
  for (const auto &[query, bound] : cases) {
    SCOPED_TRACE(query.substr(0, 40));
    auto r = tessarin({"search", dir_.file("good.db"), query});
    EXPECT_EQ(r.exit_status, 2);
    ASSERT_EQ(split_lines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find(bound), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
  }

  // Time and memory, met at once by bounds of nothing.
  auto in = open_reader(dir_.file("good.db"));
  const corpus::search_request prefixes{"open*", corpus::query_kind::fts, corpus::hit_order::path, 0};
  std::string error;
  // Starts as true so that the check below proves the search cleared it: running out of time is
  // not the query's fault.
  bool malformed = true;
  corpus::query_bounds no_time;
  // With no time allowed, an ordinary query is already over its bound, so the test needs no slow
  // query and does not depend on the speed of the machine.
  no_time.max_time = std::chrono::milliseconds(0);
  EXPECT_FALSE(in->search(prefixes, error, no_time, &malformed)) << "ran past its time";
  EXPECT_NE(error.find("ran for 0 s"), std::string::npos) << error;
  EXPECT_FALSE(malformed);
#if !defined(__SANITIZE_ADDRESS__)
  // (AddressSanitizer's heap is not the one the bound measures.)
  corpus::query_bounds no_memory;
  no_memory.max_memory = 0;
  EXPECT_FALSE(in->search(prefixes, error, no_memory)) << "grew past its memory";
  EXPECT_NE(error.find("of memory"), std::string::npos) << error;
#endif
  // Within its bounds, the same reader still answers.
  EXPECT_EQ(fts_hits(*in, "open*").size(), 80u);
}

TEST_F(corpus_file, failures_are_named_for_what_they_are) {
  auto special = tessarin({"search", dir_.file("good.db"), "*", "--fts"});
  EXPECT_EQ(special.exit_status, 2);
  EXPECT_NE(special.err.find("malformed FTS5 query"), std::string::npos) << special.err;

  // A corpus a batch left short of its index, that this user cannot write.
  const std::string file = dir_.file("short.db");
  fs::copy_file(dir_.file("good.db"), file);
  // The mark says how far the index reaches. Set back to 1, it leaves most functions looking
  // unindexed, so a search has to write to the file before it can answer.
  edit(file, "UPDATE meta SET value = 1 WHERE key = 'indexed_through'");
  fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // File permissions do not stop root, so the search runs as a user they apply to. Otherwise the
  // write would succeed in a test run by root.
  std::string err = unprivileged([&] {
    auto r = tessarin({"search", file, "archive"});
    return r.exit_status == 2 && split_lines(r.err).size() == 1 ? r.err : "status " + std::to_string(r.exit_status) + ": " + r.err;
  });
  EXPECT_NE(err.find("read-only"), std::string::npos) << err;
  EXPECT_EQ(err.find("corrupt"), std::string::npos) << err;
}

TEST_F(corpus_file, a_name_sqlite_would_take_for_another_database_is_a_file_all_the_same) {
  // SQLite opens the first as a database in memory, and the second too where it reads names as
  // URIs. Either way no file would appear on disk.
  for (const char *name : {":memory:", "file:x.db?mode=memory"}) {
    SCOPED_TRACE(name);
    // The name has to be given bare, as a path in front of it would hide what makes it special. So
    // the shell changes to the directory in $1, drops that argument and runs the rest, with "sh"
    // filling $0.
    auto in_dir = [&](const std::string &command) {
      return run_process({"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", dir_.path(), TESSARIN_EXE,
                          command, command == "batch" ? dir_.file("empty") : name, "-o", name});
    };
    auto made = in_dir("batch");
    ASSERT_EQ(made.exit_status, 0) << made.err;
    ASSERT_TRUE(fs::is_regular_file(dir_.file(name)));
    must ok;
    // The batch had an empty directory to read, so a corpus with no binaries is what it should
    // have made. It is opened here by its full path.
    EXPECT_EQ(ok(open_reader(dir_.file(name))->count(ok.error)).binaries, 0u);
    fs::remove(dir_.file(name));
  }
}

TEST_F(corpus_file, text_meant_for_a_terminal_is_shown_escaped) {
  auto r = tessarin({"search", dir_.file("good.db"), "name:hostile", "--fts"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  ASSERT_EQ(split_lines(r.out).size(), 2u) << r.out;
  // The expected text holds plain backslashes: each character a terminal would act on comes out as
  // six printable ones, and the text around it is unchanged.
  EXPECT_NE(r.out.find("a\\u009B31mred\\u202Eevil\\u2066x"), std::string::npos) << r.out;
}

TEST(query_terms, counts_words_and_phrases_not_operators_or_columns) {
  // A phrase counts by its words: "Global\\my mutex" followed by x makes 4. Doubled quotes stay
  // inside their phrase, an unclosed one is still counted, and repeated terms count each time.
  // Column names before a colon, OR, AND, NOT and NEAR add nothing, and an underscore does not
  // split a word.
  const std::pair<const char *, size_t> cases[] = {
      {"", 0},
      {"CreateRemoteThread", 1},
      {"a* OR b* AND NOT c", 3},
      {"\"Global\\\\my mutex\" x", 4},
      {"\"say \"\"hi\"\" now\"", 3},
      {"name:one_string", 1},
      {"{name comment} : x", 1},
      {"NEAR(a* b* c*)", 3},
      {"\"unclosed phrase", 2},
      {"s* s* s*", 3},
  };
  for (auto [query, terms] : cases) EXPECT_EQ(corpus::detail::count_query_terms(query), terms) << query;
}

}  // namespace
}  // namespace tessarin::testing
