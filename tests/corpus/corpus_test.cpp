// The corpus file over real runs of the program: every function read back
// as written, writers at once, kills during the index's catch-up, and files
// that are not corpora.
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "common/hex.h"
#include "corpus/corpus.h"
#include "tests/support/corpus_calls.h"
#include "tests/support/corpus_file.h"
#include "tests/support/process.h"
#include "tests/support/files.h"
#include "tests/support/scratch_dir.h"

namespace tessarin::testing {
namespace {

namespace fs = std::filesystem;

std::string sample(const std::string &name) { return std::string(TESSARIN_SAMPLE_DIR) + "/" + name; }

process_result tessarin(std::vector<std::string> args) {
  args.insert(args.begin(), TESSARIN_EXE);
  return run_process(args);
}

TEST(corpus, every_function_reads_back_as_written) {
  // Counts about the runs of functions the writer puts in one statement.
  scratch_dir dir("rows");
  std::vector<corpus::binary_row> rows;
  for (size_t n : {0, 1, 31, 32, 33, 64, 65, 100}) {
    corpus::binary_row row;
    // Sixty-one zeros and the three digits of 100 to 200 make 64 characters, different for each
    // count.
    row.sha256 = std::string(61, '0') + std::to_string(100 + n);
    row.format = "ELF";
    for (size_t i = 0; i < n; ++i) {
      uint64_t address = 0x1000 + 16 * i;
      char made_up[32];
      std::snprintf(made_up, sizeof made_up, "sub_%llX", static_cast<unsigned long long>(address));
      std::string name = "f";
      name.append(std::to_string(i));
      // Every third function gets the name made from its address, for example sub_1030 for i = 3,
      // and the others f and their number. Sizes equal i, so a row read back in the wrong place
      // would show.
      row.functions.push_back({address, i % 3 ? name : made_up, i, std::nullopt, {}});
      if (i % 2) row.functions.back().comment = "comment " + std::to_string(i);
      // Strings alone make a made-up name's entry too.
      if (i % 4 == 2) row.functions.back().strings = {"whole string " + std::to_string(i), "", "second"};
    }
    rows.push_back(row);
  }
  must ok;
  {
    // The writer is not closed by a call here. Its destructor, run at the end of this block, must
    // leave both the rows and the index complete for the reader opened next.
    auto out = open_writer(dir.file("c.db"));
    for (const auto &r : rows) ok(out->add_binary(r, {"/" + r.sha256}, ok.error));
  }
  auto in = open_reader(dir.file("c.db"));
  for (const auto &r : rows) {
    SCOPED_TRACE(r.functions.size());
    auto got = binary_of(*in, r.sha256);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->functions.size(), r.functions.size());
    for (size_t i = 0; i < r.functions.size(); ++i) {
      EXPECT_EQ(got->functions[i].address, r.functions[i].address);
      EXPECT_EQ(got->functions[i].name, r.functions[i].name);
      EXPECT_EQ(got->functions[i].size, r.functions[i].size);
      EXPECT_EQ(got->functions[i].comment, r.functions[i].comment);
      EXPECT_EQ(got->functions[i].strings, r.functions[i].strings);
    }
  }
  EXPECT_TRUE(index_of(dir.file("c.db")).complete());
  // The functions with an odd i have a comment. Counts of 0 and 1 have none, 31 gives 15, 32 and
  // 33 give 16 each, 64 and 65 give 32 each, and 100 gives 50.
  EXPECT_EQ(fts_hits(*in, "comment").size(), 15u + 16 + 16 + 32 + 32 + 50);
  EXPECT_EQ(fts_hits(*in, "f64").size(), 2u);  // in the binaries of 65 and 100
}

TEST(corpus, two_writers_at_once_leave_the_index_whole) {
  // Each builds an index of its own rows beside the file: neither may put
  // its own in place over the other's rows.
  scratch_dir dir("two-writers");
  const std::string c = dir.file("c.db");
  // Every function of a binary carries the same one word, so the hits for a word must equal the
  // functions of its binary. Rows missing from the index or put in twice change that number.
  auto binary = [](char id, int functions, const std::string &word) {
    corpus::binary_row row;
    row.sha256 = std::string(63, '0') + id;
    for (int i = 0; i < functions; ++i) row.functions.push_back({0x1000u + 16u * i, "f", 16, word, {}});
    return row;
  };
  {
    must ok;
    // Both are open on the same file before either has added a row, so neither can know of the
    // other's rows from the start.
    auto a = open_writer(c), b = open_writer(c);
    ok(a->add_binary(binary('a', 200000, "alpha"), {"/a"}, ok.error));  // as many functions as a transaction takes: committed
    ok(b->add_binary(binary('b', 3, "beta"), {"/b"}, ok.error));
    ok(b->close(ok.error));
    // The first writer goes on after the second has added its rows and closed. Its own close then
    // has rows of both to account for, on either side of the second's.
    ok(a->add_binary(binary('c', 5, "gamma"), {"/c"}, ok.error));
    ok(a->close(ok.error));
  }
  EXPECT_TRUE(index_of(c).complete());
  auto in = open_reader(c);
  EXPECT_EQ(fts_hits(*in, "alpha").size(), 200000u);
  EXPECT_EQ(fts_hits(*in, "beta").size(), 3u);
  EXPECT_EQ(fts_hits(*in, "gamma").size(), 5u);
}

TEST(corpus, an_index_built_on_several_threads_answers_as_one_built_on_one) {
  // Binaries of varied text, some without any: each thread's index holds
  // some of them, and the corpus's one index is made of all their pieces.
  const std::vector<std::string> words = {"alpha", "kernel32.dll", "CreateFileW", "http://example.com/a?b=1",
                                          "\xC3\xA9t\xC3\xA9 d\xC3\xA9j\xC3\xA0", "say \"hi\"", "%s: %d\\n", "Software\\Run"};
  std::vector<corpus::binary_row> rows;
  uint64_t seed = 7;
  // A fixed seed gives the same rows on each run. The multiplication wraps modulo 2^64, as
  // unsigned arithmetic does, and the comma expression returns the upper 31 bits, because the low
  // bits of such a generator repeat after short periods.
  auto next = [&] { return seed = seed * 6364136223846793005u + 1442695040888963407u, seed >> 33; };
  for (int b = 0; b < 13; ++b) {
    corpus::binary_row row;
    row.sha256 = std::string(62, '0') + static_cast<char>('a' + b / 10) + static_cast<char>('0' + b % 10);
    row.format = "ELF";
    // Binaries 4 and 9 have no functions. The others grow from 40 functions to 400 for the last,
    // so the threads get shares of unequal size.
    for (int i = 0; i < (b % 5 == 4 ? 0 : 40 + 30 * b); ++i) {
      // Only fifty names are drawn from, so names recur within a binary and between binaries.
      corpus::function_row f{0x1000u + 16u * i, "f" + std::to_string(next() % 50), 16, std::nullopt, {}};
      if (next() % 3 == 0) f.name = placeholder_name(f.address);
      if (next() % 2) f.comment = "<\"" + words[next() % words.size()] + " " + words[next() % words.size()] + "\">";
      for (uint64_t k = next() % 3; k > 0; --k) f.strings.push_back(words[next() % words.size()] + std::to_string(k));
      row.functions.push_back(std::move(f));
    }
    rows.push_back(std::move(row));
  }
  scratch_dir dir("lanes");
  // Adds the rows from up to but not including to, then closes. Path names depend on the row's
  // number alone, so files written in one go or in two hold the same content.
  auto write = [&](const std::string &file, unsigned threads, size_t from, size_t to) {
    must ok;
    auto out = ok(corpus::writer::open(file, ok.error, threads));
    for (size_t i = from; i < to; ++i) ok(out->add_binary(rows[i], {"/b" + std::to_string(i)}, ok.error));
    ok(out->close(ok.error));
  };
  // one.db, written with a single thread, sets the answers. The other three reach the same rows by
  // different ways and are compared with it.
  const std::string one = dir.file("one.db"), lanes = dir.file("lanes.db"), resumed = dir.file("resumed.db"),
                    watched = dir.file("watched.db");
  write(one, 1, 0, rows.size());
  write(lanes, 3, 0, rows.size());
  {
    // A reader with the file open at the close: the pieces go in through
    // the log, which the file keeps for it.
    must ok;
    auto out = ok(corpus::writer::open(watched, ok.error, 3));
    sqlite3 *reader = nullptr;
    ASSERT_EQ(sqlite3_open_v2(watched.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    // The query matters as well as the count: SQLite does not read a database file until a
    // statement needs it, so opening alone would not make this connection a reader of it.
    EXPECT_EQ(number(reader, "SELECT count(*) FROM binary"), 0);
    for (size_t i = 0; i < rows.size(); ++i) ok(out->add_binary(rows[i], {"/b" + std::to_string(i)}, ok.error));
    ok(out->close(ok.error));
    EXPECT_TRUE(std::filesystem::exists(watched + "-wal")) << "the log was not kept for the reader";
    // The connection opened before the rows existed sees them all after the close, without being
    // opened again.
    EXPECT_EQ(number(reader, "SELECT count(*) FROM binary"), static_cast<int64_t>(rows.size()));
    sqlite3_close(reader);
  }
  // A batch killed before its index was in place: the rows there are
  // indexed again first, beside the new ones.
  write(resumed, 1, 0, 6);
  cut_index(resumed, 0);
  // Rows 0 to 5 are already in the file but no longer in its index; rows 6 to 12 are new. Both
  // sets have to be indexed by this one close.
  write(resumed, 3, 6, rows.size());
  const std::vector<std::pair<std::string, corpus::query_kind>> queries = {
      {"kernel32", corpus::query_kind::text},   {"http://example", corpus::query_kind::text},
      {"\xC3\xA9t\xC3\xA9", corpus::query_kind::text}, {"say \"hi\"", corpus::query_kind::text},
      {"f1", corpus::query_kind::text},         {"sub_1", corpus::query_kind::text},
      {"alpha OR Run", corpus::query_kind::fts}, {"strings: alpha", corpus::query_kind::fts},
      {"NEAR(kernel32 Create, 3)", corpus::query_kind::fts}};
  // Flattens the results into one list: a line with the query and its total, then one line for
  // each hit with the last four characters of the digest and the address. Hits come by relevance,
  // so comparing two lists also compares the ranking.
  auto answers = [&](const std::string &file) {
    auto in = open_reader(file);
    std::vector<std::string> out;
    for (const auto &[q, kind] : queries) {
      must ok;
      auto r = ok(in->search({q, kind, corpus::hit_order::relevance, 0}, ok.error));
      out.push_back(q + ": " + std::to_string(r.total));
      for (const corpus::hit &h : r.hits) out.push_back(h.sha256.substr(60) + " " + std::to_string(h.address));
    }
    return out;
  };
  // Each piece's first page: the pieces put together, not the index made
  // again from the rows on one thread.
  auto pieces = [](const std::string &file) {
    sqlite3 *db = nullptr;
    EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    // 137438953471 is 2^37 - 1. FTS5 keeps the number of a piece above those 37 bits and the page
    // within it below, so a remainder of 1 is a piece's first page. Its own records have the ids 1
    // and 10 and are left out by the first condition.
    int64_t n = number(db, "SELECT count(*) FROM function_text_data WHERE id > 10 AND (id & 137438953471) = 1");
    sqlite3_close(db);
    return n;
  };
  // Three threads, three pieces. An index made on one thread would give the same answers, so the
  // count is what shows that the threads' work was used.
  EXPECT_EQ(pieces(lanes), 3);
  EXPECT_EQ(pieces(watched), 3);
  // The first thread's rows from before and its own in one.
  EXPECT_EQ(pieces(resumed), 3);
  const auto expected = answers(one);
  // Guards the comparison below against passing on nothing: nine queries without a hit would give
  // only nine lines.
  ASSERT_GT(expected.size(), 200u);
  for (const std::string &file : {lanes, resumed, watched}) {
    SCOPED_TRACE(file);
    EXPECT_TRUE(index_of(file).complete());
    EXPECT_EQ(answers(file), expected);
  }
  // The pieces are an index like any other: a later batch adds to it.
  write(lanes, 3, 0, 1);
  corpus::binary_row later;
  later.sha256 = std::string(64, 'f');
  later.functions = {{0x1000, "later", 16, std::string("<\"kernel32.dll once more\">"), {}}};
  {
    must ok;
    auto out = ok(corpus::writer::open(lanes, ok.error, 3));
    ok(out->add_binary(later, {"/later"}, ok.error));
    ok(out->close(ok.error));
  }
  EXPECT_TRUE(index_of(lanes).complete());
  auto total = [](const std::string &file) {
    must ok;
    return ok(open_reader(file)->search({"kernel32", corpus::query_kind::text}, ok.error)).total;
  };
  // The added function holds the one new match. A higher total would mean the binary written a
  // second time was counted twice.
  EXPECT_EQ(total(lanes), total(one) + 1);
}

TEST(corpus, a_kill_during_the_index_catch_up_leaves_it_whole_or_untouched) {
  scratch_dir dir("catch-up");
  const std::string c = dir.file("c.db");
  {
    // Large enough for its catch-up to take a while.
    must ok;
    auto out = open_writer(c);
    // Eight binaries of 25000 functions. The number in the comment runs from 0 to 99, so each
    // token is in 250 functions of a binary.
    for (int b = 0; b < 8; ++b) {
      corpus::binary_row row;
      row.sha256 = std::string(63, '0') + static_cast<char>('a' + b);
      row.format = "ELF";
      row.architecture = "x86-64";
      for (int i = 0; i < 25000; ++i) {
        // Appended: g++ 12 at -O3 warns wrongly of the same text made with +.
        std::string name = "f", comment = "\"token";
        name.append(std::to_string(i));
        comment.append(std::to_string(i % 100)).append("\" and a few more words");
        row.functions.push_back({0x1000u + 16u * i, name, 16, comment, {}});
      }
      ok(out->add_binary(row, {"/b" + std::to_string(b)}, ok.error));
    }
    ok(out->close(ok.error));
  }
  ASSERT_TRUE(index_of(c).complete());
  // Takes the index back to nothing while the rows stay, so the next search has all 200000
  // functions to catch up on.
  cut_index(c, 0);
  const int64_t last = index_of(c).last;

  bool interrupted = false;
  // The waits grow so that, on fast and slow machines alike, some kill falls within the catch-up.
  // Each round starts from what the last left on disk.
  for (int ms : {10, 40, 100, 200, 400, 800, 1600}) {
    SCOPED_TRACE("killed after " + std::to_string(ms) + " ms");
    running_process search({TESSARIN_EXE, "search", c, "token7", "--limit", "1"}, "/dev/null", dir.file("out"));
    ::usleep(static_cast<useconds_t>(ms) * 1000);
    ::kill(search.pid(), SIGKILL);
    // A search that finished before the signal has an exit status of its own and does not count as
    // interrupted.
    bool killed = search.finish().exit_status == -1;
    index_state now = index_of(c);
    // Either untouched (the transaction rolled back) or whole.
    if (now.mark == 0) {
      // A mark of 0 alone would not prove a rollback. The index is looked into as well, since rows
      // left in it under that mark would be added a second time by the next catch-up.
      sqlite3 *db = nullptr;
      ASSERT_EQ(sqlite3_open(c.c_str(), &db), SQLITE_OK);
      EXPECT_EQ(indexed_rows(db), 0);
      sqlite3_close(db);
      interrupted |= killed;
    } else {
      EXPECT_EQ(now.mark, last);
      EXPECT_TRUE(now.complete());
      // With the index whole, later searches would have nothing to catch up on, so further kills
      // would test nothing.
      break;
    }
  }
  // Without this the test could pass with every kill too late, having seen no interruption at all.
  EXPECT_TRUE(interrupted) << "no kill came before the catch-up was done";
  // With its closing quote: "token70" and the like hold "token7" too.
  auto r = tessarin({"search", c, "token7\"", "--limit", "0", "--format", "csv"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // A header line and 250 functions in each of eight binaries make 2001 lines; a limit of 0 cuts
  // nothing off. If no search above got through, this one does the catch-up itself first, so a
  // leftover of the kills would show in the number.
  EXPECT_EQ(split_lines(r.out).size(), 1u + 8 * 250);
  EXPECT_TRUE(index_of(c).complete());
}

TEST(corpus, a_corpus_of_the_schema_before_whole_strings_is_refused_with_the_way_on) {
  scratch_dir dir("schema-4");
  const std::string file = dir.file("old.db");
  // The schema as the Tessarin before whole strings wrote it, frozen here.
  const char *schema_4 = R"sql(
PRAGMA application_id = 1416848240;
CREATE TABLE meta (key TEXT PRIMARY KEY NOT NULL, value) WITHOUT ROWID;
CREATE TABLE binary (id INTEGER PRIMARY KEY, sha256 TEXT NOT NULL UNIQUE, format TEXT NOT NULL,
  architecture TEXT NOT NULL, size INTEGER NOT NULL, status TEXT NOT NULL, reason TEXT, functions INTEGER NOT NULL,
  comments INTEGER NOT NULL, analysis_ms INTEGER NOT NULL, address_bias INTEGER NOT NULL, image_base TEXT NOT NULL,
  source_name TEXT NOT NULL, first_function INTEGER NOT NULL);
CREATE TABLE path (path TEXT NOT NULL, binary INTEGER NOT NULL, PRIMARY KEY (path, binary)) WITHOUT ROWID;
CREATE INDEX path_of_binary ON path (binary);
CREATE TABLE name (id INTEGER PRIMARY KEY, text TEXT NOT NULL);
CREATE TABLE function (id INTEGER PRIMARY KEY, binary INTEGER NOT NULL, address INTEGER NOT NULL, name INTEGER,
  size INTEGER NOT NULL, comment TEXT);
CREATE VIEW function_content (id, name, comment) AS
  SELECT f.id, coalesce(n.text, printf('sub_%X', f.address)), f.comment
  FROM function AS f LEFT JOIN name AS n ON n.id = f.name;
INSERT INTO meta (key, value) VALUES ('indexed_through', 1);
INSERT INTO meta (key, value) VALUES ('schema_version', 4);
CREATE VIRTUAL TABLE function_text USING fts5(name, comment, content='function_content', content_rowid='id', columnsize=0);
INSERT INTO binary VALUES (1, 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', 'ELF', 'x86-64', 10, 'done',
  NULL, 1, 1, 5, 0, '0x0', 'old', 1);
INSERT INTO path VALUES ('/old', 1);
INSERT INTO name VALUES (1, 'main');
INSERT INTO function VALUES (1, 1, 4096, 1, 16, '<"hello">');
INSERT INTO function_text (rowid, name, comment) VALUES (1, 'main', '<"hello">');
)sql";
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  // The whole script runs in one call, and the file it makes holds a complete small corpus with
  // its index. The version is then the reason to refuse it, not some part it lacks.
  ASSERT_EQ(sqlite3_exec(db, schema_4, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
  const std::string before = read_file(file);
  const std::vector<std::vector<std::string>> commands = {
      {"corpus", file},
      {"search", file, "hello"},
      {"batch", sample("elf64_O0_nopie"), "-o", file},
      {"export", "--from", file, "--binary", "aaaa", "--format", "csv"},
      {"report", "--from", file, "-o", dir.file("r.html")},
  };
  // Commands that read and commands that write are refused alike, and neither kind upgrades the
  // file in place: its bytes are compared after each one.
  for (const auto &command : commands) {
    SCOPED_TRACE(command[0]);
    auto r = tessarin(command);
    EXPECT_EQ(r.exit_status, 2);
    ASSERT_EQ(split_lines(r.err).size(), 1u) << r.err;
    // Its strings cannot be made up from what it kept: a new batch is the way on.
    EXPECT_NE(r.err.find("corpus schema 4"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("batch the binaries into a new corpus file"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(file), before);
  }
  // The report is refused before its output file is created, so no empty page is left behind.
  EXPECT_FALSE(fs::exists(dir.file("r.html")));
}

TEST(corpus, a_file_that_is_not_ours_is_refused_and_left_alone) {
  scratch_dir dir("not-ours");
  write_file(dir.file("text"), "hello\n");
  fs::copy_file(sample("elf64_O0_nopie"), dir.file("binary"));
  ASSERT_EQ(tessarin({"run", sample("elf64_O0_nopie"), "--yes", "-o", dir.file("project.tdb")}).exit_status, 0);
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(dir.file("foreign.db").c_str(), &db), SQLITE_OK);
  // The tables have names a corpus uses too but other columns, so a check of table names alone
  // would accept this file.
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE binary (sha256 TEXT); CREATE TABLE meta (key, value);", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  // Corpus files of another schema version: older ones are refused too.
  for (auto [name, version] : {std::pair{"older.db", corpus::corpus_schema_version - 1},
                               std::pair{"newer.db", corpus::corpus_schema_version + 1}}) {
    // Made by the program itself and then changed in one value, so the version number is all that
    // sets it apart from a valid corpus.
    ASSERT_EQ(tessarin({"batch", sample("elf64_O0_nopie"), "-o", dir.file(name)}).exit_status, 0);
    ASSERT_EQ(sqlite3_open(dir.file(name).c_str(), &db), SQLITE_OK);
    std::string sql = "UPDATE meta SET value = " + std::to_string(version) + " WHERE key = 'schema_version'";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }

  // Every file goes through every command, both as source and as target. Only one line may appear
  // on stderr, and the bytes must be the same after each command, since the next one works on the
  // same file.
  for (const char *name : {"text", "binary", "project.tdb", "foreign.db", "older.db", "newer.db"}) {
    const std::string file = dir.file(name);
    const std::string before = read_file(file);
    const std::vector<std::vector<std::string>> commands = {
        {"batch", sample("elf64_O0_nopie"), "-o", file},
        {"search", file, "x"},
        {"corpus", file},
        {"merge", file, "-o", dir.file("out.db")},
        {"merge", sample("elf64_O0_nopie"), "-o", file},
        {"export", "--from", file, "--binary", "x", "--format", "json"},
    };
    for (const auto &command : commands) {
      SCOPED_TRACE(std::string(name) + ": " + command[0]);
      auto r = tessarin(command);
      EXPECT_EQ(r.exit_status, 2);
      EXPECT_EQ(split_lines(r.err).size(), 1u) << r.err;
      EXPECT_EQ(read_file(file), before);
    }
    EXPECT_FALSE(fs::exists(dir.file("out.db")));
  }
  // The two directions get different messages, as they mean different things to the user: an old
  // file, or an old program.
  EXPECT_NE(tessarin({"corpus", dir.file("older.db")}).err.find("older Tessarin"), std::string::npos);
  EXPECT_NE(tessarin({"corpus", dir.file("newer.db")}).err.find("newer Tessarin"), std::string::npos);
  // The list is complete, so it also shows that the refused commands left no journal, log or
  // temporary file beside the ones they were given.
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"binary", "foreign.db", "newer.db", "older.db",
                                                     "project.tdb", "text"}));
}

// One rule for an empty file, as for an empty project file: no corpus yet.
// Reading it says so; writing makes the corpus in it.
TEST(corpus, an_empty_file_is_no_corpus_yet) {
  scratch_dir dir("empty-corpus");
  // The same sample goes into this corpus and into the empty file below, so its totals are the
  // measure for both ways of writing.
  ASSERT_EQ(tessarin({"batch", sample("elf64_O0_nopie"), "-o", dir.file("one.db")}).exit_status, 0);
  for (const std::vector<std::string> &command :
       std::vector<std::vector<std::string>>{{"search", dir.file("empty"), "x"},
                                             {"corpus", dir.file("empty")},
                                             {"merge", dir.file("empty"), "-o", dir.file("out.db")},
                                             {"export", "--from", dir.file("empty"), "--binary", "x", "--format", "json"}}) {
    SCOPED_TRACE(command[0]);
    // Emptied anew for each command, so that none of them depends on what the one before did to
    // the file.
    write_file(dir.file("empty"), "");
    auto r = tessarin(command);
    EXPECT_EQ(r.exit_status, 2);
    ASSERT_EQ(split_lines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find("an empty file: no corpus in it yet"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir.file("empty")), "");
  }
  must ok;
  const corpus::totals one = ok(open_reader(dir.file("one.db"))->count(ok.error));
  for (const std::vector<std::string> &command :
       std::vector<std::vector<std::string>>{{"batch", sample("elf64_O0_nopie"), "-o", dir.file("empty")},
                                             {"merge", dir.file("one.db"), "-o", dir.file("empty")}}) {
    SCOPED_TRACE(command[0]);
    // Needed before the merge above all: the batch of the round before has just filled this file,
    // and the merge would otherwise meet a corpus that already has the binary.
    write_file(dir.file("empty"), "");
    auto r = tessarin(command);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const corpus::totals made = ok(open_reader(dir.file("empty"))->count(ok.error));
    EXPECT_EQ(made.binaries, one.binaries);
    EXPECT_EQ(made.paths, one.paths);
    EXPECT_EQ(made.functions, one.functions);
    EXPECT_EQ(made.comments, one.comments);
    // Equal totals come from the rows alone. The search adds that the index was built in the once
    // empty file too.
    EXPECT_EQ(fts_hits(*open_reader(dir.file("empty")), "main").size(), fts_hits(*open_reader(dir.file("one.db")), "main").size());
  }
  // There is no out.db, so the merge from an empty source made nothing, and no side files of the
  // database remain.
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"empty", "one.db"}));
}

}  // namespace
}  // namespace tessarin::testing
