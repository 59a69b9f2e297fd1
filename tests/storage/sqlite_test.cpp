/*
 * Exercises the saving of a database to a SQLite file and its loading back, including what happens
 * when a save fails or a file is foreign, outdated or damaged. A typical test builds a database,
 * saves it into the fixture's scratch directory, loads it again and compares the two. The damage
 * tests save a good file first, change it through SQL or raw bytes, and then check the wording of
 * the refusal. Checksums stand in front of the decoders, so a change has to be restamped to reach
 * the checks behind them and left unstamped to test the checksums themselves. The part size and
 * the fault hook are set through free functions, must be set before the save they are meant for,
 * and are reset after each test.
 */
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>

#include "storage/sqlite_db.h"
#include "storage/sqlite/schema.h"
#include "storage/sqlite_testing.h"
#include "tests/support/files.h"
#include "tests/support/same_database.h"
#include "tests/support/sample_database.h"
#include "tests/support/scratch_dir.h"

namespace tessarin::storage {
namespace {

using testing::bare_database;
using testing::expect_same_database;
using testing::read_file;
using testing::sample_database;
using testing::write_file;

// 64 MiB, or 67108864 bytes, the most zero fill a load accepts. It has to agree with the loader's
// own limit: one test saves exactly this much and expects it to load, while another adds 67108865
// and expects a refusal.
constexpr size_t max_zero_fill_for_tests = size_t{64} << 20;

class sqlite_storage : public ::testing::Test {
 protected:
  // The hook and the part size live outside the fixture, so without this reset they would leak
  // into the next test. gtest runs TearDown even after a failed ASSERT, so a test may stop
  // anywhere and still leave the defaults behind.
  void TearDown() override {
    set_sqlite_fault_hook(nullptr);
    set_sqlite_part_size(0);
  }

  std::string file(const std::string &name) const { return dir_.file(name); }
  std::vector<std::string> listing() const { return dir_.entries(); }

  // The ASSERT leaves only this helper, not the test that called it; after a failed save the
  // caller carries on and usually reports further failures.
  void save_ok(const database &db, const std::string &path) {
    std::string error;
    ASSERT_TRUE(save_sqlite(db, path, error)) << error;
  }

  // An ASSERT cannot be used in a function that returns a value, so a failed load is recorded and
  // an empty database returned; the comparison that follows then fails too instead of
  // dereferencing an empty optional.
  database load_ok(const std::string &path) {
    std::string error;
    std::optional<database> db = load_sqlite(path, error);
    EXPECT_TRUE(db) << error;
    return db ? std::move(*db) : database{};
  }

  // The load fails with one line that names the file; returns the line.
  std::string load_fails(const std::string &path) {
    std::string error;
    std::optional<database> db = load_sqlite(path, error);
    EXPECT_FALSE(db);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // the path must open the message, not merely appear in it.
    EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    return error;
  }

  // Runs a query that yields one integer and returns the first column of its first row. A failed
  // open, a failed prepare or an empty result gives -1, which no count can be.
  int count(const std::string &path, const char *sql) {
    sqlite3 *db = nullptr;
    sqlite3_stmt *q = nullptr;
    int n = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql, -1, &q, nullptr) == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW) {
      n = sqlite3_column_int(q, 0);
    }
    // Reached on failure as well: finalizing a null statement does nothing, and a failed open can
    // still leave a handle that has to be closed.
    sqlite3_finalize(q);
    sqlite3_close(db);
    return n;
  }

  // Reads part 0 only, so it returns the whole array only when the file was saved with that array
  // in a single part.
  std::string blob(const std::string &path, const char *name) {
    sqlite3 *db = nullptr;
    sqlite3_stmt *q = nullptr;
    std::string data;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT data FROM array_part WHERE name = ?1 AND part = 0", -1, &q, nullptr) ==
            SQLITE_OK &&
        sqlite3_bind_text(q, 1, name, -1, SQLITE_STATIC) == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW) {
      // Copied here because the pointer SQLite returns is valid only until the statement is
      // stepped again or finalized.
      data.assign(static_cast<const char *>(sqlite3_column_blob(q, 0)), sqlite3_column_bytes(q, 0));
    }
    sqlite3_finalize(q);
    sqlite3_close(db);
    EXPECT_FALSE(data.empty()) << name;
    return data;
  }

  // Replaces the data in every part stored under the name, so it suits arrays kept in one part.
  // The checksums are mended at the end, which lets the new bytes get as far as the decoder.
  void set_blob(const std::string &path, const char *name, const std::string &data) {
    sqlite3 *db = nullptr;
    sqlite3_stmt *q = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE array_part SET data = ?2 WHERE name = ?1", -1, &q, nullptr), SQLITE_OK);
    sqlite3_bind_text(q, 1, name, -1, SQLITE_STATIC);
    // SQLITE_STATIC makes SQLite use the caller's buffer without copying it, so data must outlive
    // the step below. An empty std::string still has a non-null data pointer, so it is bound as an
    // empty blob and not as NULL.
    sqlite3_bind_blob(q, 2, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
    EXPECT_EQ(sqlite3_step(q), SQLITE_DONE);
    sqlite3_finalize(q);
    sqlite3_close(db);
    // Comes after the close, so the update is finished and this connection no longer holds the
    // file when it is opened again.
    restamp_sqlite_checksums(path);
  }

  // Runs fixed SQL on a saved file, as someone tampering with it would:
  // by default one who also makes the checksums match, so the change
  // reaches the check behind them.
  void tamper(const std::string &path, const char *sql, bool restamp = true) {
    sqlite3 *db = nullptr;
    // sqlite3_open creates a missing file, and some tests rely on that to make a foreign database
    // from nothing but SQL.
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char *message = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    // The message belongs to SQLite and is copied before it is freed. The assert waits until the
    // handle is closed, so a failing statement does not leave the file open.
    std::string text = message ? message : "";
    sqlite3_free(message);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << text;
    if (restamp) restamp_sqlite_checksums(path);
  }

  // gtest builds a new fixture for each test. The tests that compare whole listings count on the
  // directory holding only what they put there themselves.
  testing::scratch_dir dir_{"sqlite"};
};

TEST_F(sqlite_storage, round_trip_keeps_every_field) {
  for (size_t part : {size_t{0}, size_t{8}}) {
    set_sqlite_part_size(part);
    // Both databases go to the same path, so the bare one is saved over the sample. That is why
    // the sample is saved once more below before its parts are counted.
    for (const database &db : {sample_database(), bare_database()}) {
      std::string path = file("round.tdb");
      save_ok(db, path);
      EXPECT_TRUE(looks_like_sqlite_database(path));
      expect_same_database(load_ok(path), db);
    }
    // The sample's items: one blob, or several of 8 bytes or less.
    save_ok(sample_database(), file("round.tdb"));
    int parts = count(file("round.tdb"), "SELECT count(*) FROM array_part WHERE name = 'items'");
    if (part) {
      EXPECT_GT(parts, 1);
      EXPECT_LE(count(file("round.tdb"), "SELECT max(length(data)) FROM array_part WHERE name = 'items'"), 8);
    } else {
      EXPECT_EQ(parts, 1);
    }
  }
}

// A load leaves segment bytes in the file and reads them when asked: any
// range, across parts and into the zero fill, comes back as saved; a save
// of the loaded database copies them from there; bytes damaged after the
// load are refused when read, never handed out.
TEST_F(sqlite_storage, segment_bytes_are_read_from_the_file_after_the_load) {
  // 20000 non-zero bytes followed by 3000 zeros make 23000. With parts of 7000 bytes, part 0
  // covers offsets 0 to 6999, part 1 goes up to 13999, and part 2 holds the rest of the non-zero
  // bytes, among them the marker at 18000.
  std::vector<uint8_t> bytes(20000);
  std::mt19937 random(3);
  // Setting the low bit keeps each byte non-zero, so the zero fill begins exactly at 20000 and
  // takes none of the random bytes with it.
  for (uint8_t &byte : bytes) byte = static_cast<uint8_t>(random() | 1);
  const char marker[] = "a marker to find in the file";
  std::memcpy(bytes.data() + 18000, marker, sizeof marker - 1);
  bytes.resize(bytes.size() + 3000, 0);  // stored as zero fill
  database_builder b;
  b.add_segment({".data", 0x1000, bytes, false});
  std::string error;
  std::optional<database> original = b.build(error);
  ASSERT_TRUE(original) << error;
  set_sqlite_part_size(7000);
  std::string path = file("lazy.tdb");
  save_ok(*original, path);
  // The part size matters when writing; putting it back before the load shows that a file of small
  // parts is read without being told their size.
  set_sqlite_part_size(0);
  database db = load_ok(path);
  ASSERT_EQ(db.segments.size(), 1u);
  const segment &s = db.segments[0];
  ASSERT_EQ(s.size(), bytes.size());

  // {6999, 2} takes one byte from each side of the first boundary. {6990, 7020} ends at 14010 and
  // so touches three parts, and {13999, 7001} runs from the last byte of part 1 through part 2
  // into the zeros. {20990, 20} and {21000, 2000} lie wholly in the zeros, and the last range is
  // the entire segment.
  struct {
    uint64_t offset;
    size_t size;
  } ranges[] = {{0, 1}, {6999, 2}, {6990, 7020}, {13999, 7001}, {20990, 20}, {21000, 2000}, {0, 23000}};
  for (const auto &r : ranges) {
    SCOPED_TRACE(r.offset);
    // Starts as 0xEE so that a byte the read leaves unwritten shows up, in the zero fill too,
    // where a buffer of zeros would hide it.
    std::vector<uint8_t> got(r.size, 0xEE);
    s.read(r.offset, r.size, got.data());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin() + static_cast<ptrdiff_t>(r.offset)));
  }
  save_ok(db, file("copy.tdb"));
  expect_same_database(load_ok(file("copy.tdb")), *original);

  // Damaged in place once loaded, in a part this load has not read: what
  // SQLite still holds of it may be read, the damage never is.
  database fresh = load_ok(path);
  std::string content = read_file(path);
  // SQLite spreads a large blob over several pages, so the marker can be found only if it lies
  // whole within one of them; the assert below stops the test if it does not.
  size_t at = content.find(marker);
  ASSERT_NE(at, std::string::npos);
  content[at + 4] ^= 0x20;
  write_file(path, content);
  // Asked twice, because a refused read must not leave the damaged bytes behind for the next one.
  // Each attempt may end either way: the true byte, or an error that names part 2, since 18004 /
  // 7000 is 2.
  for (int attempt = 0; attempt < 2; ++attempt) {
    uint8_t byte = 0;
    try {
      fresh.segments[0].read(18004, 1, &byte);
      EXPECT_EQ(byte, bytes[18004]);
    } catch (const std::runtime_error &e) {
      EXPECT_NE(std::string(e.what()).find("checksum of segment:0 part 2 does not match"), std::string::npos)
          << e.what();
    }
  }
  // Saving pulls the segment's bytes from the damaged file, so it can run into the bad part as
  // well. It must either write the original contents or fail with one line and leave no file.
  if (save_sqlite(fresh, file("again.tdb"), error)) {
    expect_same_database(load_ok(file("again.tdb")), *original);
  } else {
    EXPECT_NE(error.find("checksum of segment:0 part 2"), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_FALSE(testing::file_exists(file("again.tdb")));
  }
}

// A database past 16 MiB of arrays is written in 64 KiB pages, and reads
// back the same, its checks intact.
TEST_F(sqlite_storage, a_large_database_round_trips_in_large_pages) {
  std::vector<uint8_t> bytes(17u << 20);
  std::mt19937 random(5);
  for (size_t i = 0; i < bytes.size(); i += 8) bytes[i] = static_cast<uint8_t>(random());
  database_builder b;
  b.add_segment({".text", 0x10000, bytes, true});
  for (uint32_t i = 0; i < 300000; ++i) b.add_item(0x10000 + 8 * i, i % 7 == 0 ? 8 : 4, flag_code);
  std::string error;
  std::optional<database> original = b.build(error);
  ASSERT_TRUE(original) << error;
  std::string path = file("large.tdb");
  save_ok(*original, path);
  std::string content = read_file(path);
  ASSERT_GT(content.size(), 18u);
  // Bytes 16 and 17 of a SQLite header hold the page size, high byte first. 65536 does not fit in
  // 16 bits, so the format writes it as 1.
  EXPECT_EQ(static_cast<uint8_t>(content[16]) << 8 | static_cast<uint8_t>(content[17]), 1) << "64 KiB pages";
  expect_same_database(load_ok(path), *original);

  content[content.size() / 2] ^= 0x01;  // within the segment's bytes
  write_file(path, content);
  // The load itself refuses the damage, although segment bytes are otherwise left in the file
  // until they are asked for.
  EXPECT_FALSE(load_sqlite(path, error));
  EXPECT_NE(error.find("checksum of segment:0 part"), std::string::npos) << error;
}

// Millions of items are encoded in pieces at once: every kind of head and
// flag change, wherever the pieces meet, reads back as it was.
TEST_F(sqlite_storage, millions_of_items_read_back_whatever_the_pieces) {
  database_builder b;
  std::mt19937 random(11);
  const flags_t kinds[] = {flag_code, flag_data, flag_string, flag_code | 0x100};
  // Kept in 64 bits while it grows. One round adds at most a gap of 300 and a string of 13 bytes,
  // so 2.5 million rounds add at most 782.5 million and the casts to ea_t lose nothing.
  uint64_t ea = 0x1000;
  for (int i = 0; i < 2'500'000; ++i) {
    uint32_t r = static_cast<uint32_t>(random());
    uint32_t size = 1 + r % 9;
    if (r % 11 == 0) ea += 1 + (r >> 8) % 300;  // a gap
    // About one item in fifty draws from all four kinds and the rest are plain code, which gives
    // long runs of equal flags broken by changes at irregular places.
    flags_t flags = kinds[(r >> 4) % 50 == 0 ? (r >> 10) % 4 : 0];
    // Both strings end at the same address: with size 3 the first covers 7 bytes from ea and the
    // second 5 bytes from ea + 2. The second therefore begins before the previous end, which the
    // head encoding has to express as a step back.
    if (r % 97 == 0) {  // a string and its shared tail
      b.add_item(static_cast<ea_t>(ea), size + 4, flag_string);
      b.add_item(static_cast<ea_t>(ea + 2), size + 2, flag_string);
      ea += size + 4;
      continue;
    }
    b.add_item(static_cast<ea_t>(ea), size, flags);
    ea += size;
  }
  std::string error;
  std::optional<database> original = b.build(error);
  ASSERT_TRUE(original) << error;
  std::string path = file("items.tdb");
  save_ok(*original, path);
  expect_same_database(load_ok(path), *original);
}

// Items and references at the edges of their encoding.
TEST_F(sqlite_storage, round_trip_of_items_and_references_at_the_edges) {
  struct item {
    ea_t ea;
    uint32_t size;
    flags_t flags;
  };
  struct xref {
    ea_t from, to;
    xref_kind kind;
  };
  struct edge_case {
    const char *name;
    std::vector<item> items;
    std::vector<xref> xrefs;
  };
  // An item's token is its size shifted left by 3 plus three low bits, written 7 bits to a byte.
  // Size 15 gives at most 127 and fits one byte, while 16 gives 128 and needs two; 0x7FF stays
  // below 0x4000 and still takes two, and 0x800 reaches it and takes three. The shared tails end
  // at 0x100000000, one past the last address, which a 32-bit end could not hold.
  std::vector<edge_case> cases = {
      {"the largest item, at 0 and ending at 0xFFFFFFFF", {{0, 0xFFFFFFFF, flag_data}}, {}},
      {"code from 0, sizes around a varint byte",
       {{0, 1, flag_code}, {1, 15, flag_code}, {16, 16, flag_code}, {32, 0x7FF, flag_code}, {0x81F, 0x800, flag_code}},
       {}},
      {"gaps of one byte and of nearly 4 GiB",
       {{1, 4, flag_code}, {6, 4, flag_code}, {0xFFFFFF00, 0x100, flag_code}},
       {}},
      {"shared tails up to the last address",
       {{0x10, 8, flag_code},
        {0xFFFFFFE0, 0x20, flag_string},
        {0xFFFFFFE1, 0x1F, flag_string},
        {0xFFFFFFFE, 2, flag_string}},
       {}},
      {"UTF-16 strings, one the shared tail of another, beside 8-bit ones",
       {{0x3000, 0x20, flag_utf16_string}, {0x3010, 0x10, flag_utf16_string}, {0x3020, 8, flag_string}},
       {}},
      {"a shared tail between gaps, then code",
       {{0x1000, 0x100, flag_string}, {0x10FF, 1, flag_string}, {0x2000, 3, flag_code}, {0x2003, 2, flag_code}},
       {}},
      {"references at both ends of the address space, several from one source",
       {},
       {{0, 0xFFFFFFFF, xref_kind::code},
        {0, 0, xref_kind::data},
        {0, 1, xref_kind::data},
        {0x7FFFFFFF, 0xFFFFFFFF, xref_kind::data},
        {0x80000000, 0, xref_kind::code},
        {0xFFFFFFFF, 0xFFFFFFFE, xref_kind::code},
        {0xFFFFFFFF, 0, xref_kind::data}}},
  };
  // Far more flag values than a byte can index, coming back to old ones.
  edge_case many{"many flag values", {}, {}};
  // The first 600 items each bring a new value, from 0x1000 to 0x1257. The other 400 use only
  // 0x1000 to 0x1006, so they refer back to values seen long before.
  for (uint32_t i = 0; i < 1000; ++i) many.items.push_back({0x400000 + 2 * i, 2, 0x1000 + (i < 600 ? i : i % 7)});
  cases.push_back(many);

  for (const edge_case &c : cases) {
    SCOPED_TRACE(c.name);
    database_builder b;
    for (const item &i : c.items) b.add_item(i.ea, i.size, i.flags);
    for (const xref &x : c.xrefs) b.add_xref(x.from, x.to, x.kind);
    std::string error;
    std::optional<database> db = b.build(error);
    ASSERT_TRUE(db) << error;
    // Parts of one and three bytes cut varints at every place.
    for (size_t part : {size_t{0}, size_t{1}, size_t{3}}) {
      SCOPED_TRACE(part);
      set_sqlite_part_size(part);
      std::string path = file("edges.tdb");
      save_ok(*db, path);
      expect_same_database(load_ok(path), *db);
    }
  }
}

// The hash can be read without a full load, and the result tells three cases apart: a hash, a
// valid file that has none, and a failure.
TEST_F(sqlite_storage, source_hash_without_loading) {
  std::string with = file("with.tdb"), without = file("without.tdb");
  save_ok(sample_database(), with);
  save_ok(bare_database(), without);
  std::string error;
  EXPECT_EQ(sqlite_source_sha256(with, error), std::string(64, 'a')) << error;
  // A file without a source hash gives an empty string inside the optional, not an empty optional;
  // the latter is kept for files that cannot be read.
  EXPECT_EQ(sqlite_source_sha256(without, error), std::string()) << error;

  write_file(file("text.tdb"), "just text");
  EXPECT_FALSE(sqlite_source_sha256(file("text.tdb"), error));
  EXPECT_NE(error.find("text.tdb"), std::string::npos) << error;
}

// Saves a small database over a larger one and then the larger over the small one, so that neither
// leftover contents nor a leftover file can go unnoticed.
TEST_F(sqlite_storage, saving_over_a_database_replaces_it_and_leaves_nothing_beside_it) {
  std::string path = file("over.tdb");
  save_ok(sample_database(), path);
  ::chmod(path.c_str(), 0640);
  save_ok(bare_database(), path);
  expect_same_database(load_ok(path), bare_database());
  save_ok(sample_database(), path);
  expect_same_database(load_ok(path), sample_database());
  EXPECT_EQ(listing(), std::vector<std::string>{"over.tdb"});

  // A save ends in a rename of a new file onto the path, so the old file's mode survives only if
  // it is carried over to the new one.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(sqlite_storage, saving_through_a_symlink_keeps_the_link) {
  std::string real = file("real.tdb"), link = file("link.tdb");
  save_ok(bare_database(), real);
  // The target is relative and so resolves against the link's own directory, where real.tdb lies.
  ASSERT_EQ(::symlink("real.tdb", link.c_str()), 0);
  save_ok(sample_database(), link);
  struct stat st {};
  // lstat looks at the link itself. A rename onto the link's path would have put a regular file
  // there and left real.tdb with its old contents.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  expect_same_database(load_ok(real), sample_database());
}

TEST_F(sqlite_storage, never_replaces_a_file_that_is_not_ours) {
  std::string binary = file("program.exe");
  write_file(binary, "MZ\x90\x00 not a database");
  std::string foreign = file("other.sqlite");
  // Created without restamping: this is a valid SQLite file with a table of its own, and being
  // SQLite must not be enough for a save to overwrite it.
  tamper(foreign, "CREATE TABLE t (x); INSERT INTO t VALUES (1);", false);
  std::string foreign_before = read_file(foreign);

  for (const std::string &path : {binary, foreign}) {
    std::string before = read_file(path), error;
    EXPECT_FALSE(save_sqlite(sample_database(), path, error));
    EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
    // The refusal has to come before the target is touched, and the listing after the loop shows
    // that no half-written file was left beside it either.
    EXPECT_EQ(read_file(path), before);
  }
  EXPECT_EQ(listing(), (std::vector<std::string>{"other.sqlite", "program.exe"}));
}

// Every step a save goes through, from the new file's creation to the rename.
const char *const save_steps[] = {"open", "segments", "items", "functions", "xrefs", "commit", "rename"};

TEST_F(sqlite_storage, a_save_failing_at_any_step_leaves_the_previous_file) {
  // The lambda below captures nothing, so it gets the step through this static. While it is null
  // the hook lets each step pass, which the first save needs; after that, the step that matches
  // gets false and fails.
  static const char *failing_step = nullptr;
  set_sqlite_fault_hook([](const char *step) { return !failing_step || std::strcmp(step, failing_step) != 0; });
  std::string path = file("kept.tdb");
  save_ok(bare_database(), path);
  std::string before = read_file(path);
  for (const char *step : save_steps) {
    SCOPED_TRACE(step);
    failing_step = step;
    std::string error;
    // This also shows that each listed step is reached: a name the save never reports would let it
    // succeed.
    EXPECT_FALSE(save_sqlite(sample_database(), path, error));
    EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(step), std::string::npos) << error;
    EXPECT_EQ(read_file(path), before);
    EXPECT_EQ(listing(), std::vector<std::string>{"kept.tdb"});

    // With nothing there before, nothing is there after.
    EXPECT_FALSE(save_sqlite(sample_database(), file("new.tdb"), error));
    EXPECT_EQ(listing(), std::vector<std::string>{"kept.tdb"});
  }
  expect_same_database(load_ok(path), bare_database());
}

TEST_F(sqlite_storage, a_save_killed_at_any_step_leaves_the_previous_file) {
  // The default death-test style forks without re-running the test, so the
  // child saves over this test's file.
  static const char *dying_step;
  std::string path = file("killed.tdb");
  save_ok(bare_database(), path);
  std::string before = read_file(path);
  for (const char *step : save_steps) {
    SCOPED_TRACE(step);
    dying_step = step;
    // The statement runs in a forked child, so the hook is set there only and the parent can go on
    // saving. SIGKILL cannot be caught, so no destructor or cleanup runs in the child. If the save
    // never reported the step, the child would survive and the expectation would fail.
    EXPECT_EXIT(
        {
          set_sqlite_fault_hook([](const char *s) {
            if (std::strcmp(s, dying_step) == 0) ::kill(::getpid(), SIGKILL);
            return true;
          });
          std::string error;
          save_sqlite(sample_database(), path, error);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EQ(read_file(path), before);
    expect_same_database(load_ok(path), bare_database());
  }
  // A killed save leaves its unfinished file; the next save clears it away.
  EXPECT_GT(listing().size(), 1u);
  save_ok(sample_database(), path);
  EXPECT_EQ(listing(), std::vector<std::string>{"killed.tdb"});
}

TEST_F(sqlite_storage, a_read_only_directory_fails_cleanly) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  std::string path = file("ro.tdb");
  save_ok(bare_database(), path);
  // Takes away the right to create files in the directory while the database itself stays
  // writable, so the failure comes from the new file that a save makes beside the old one.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0555), 0);
  std::string error;
  // An EXPECT and not an ASSERT, so that the directory's mode is restored below even when this
  // fails.
  EXPECT_FALSE(save_sqlite(sample_database(), path, error));
  ::chmod(dir_.path().c_str(), 0755);
  EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
  expect_same_database(load_ok(path), bare_database());
}

TEST_F(sqlite_storage, files_that_are_not_ours_are_refused) {
  // The short header case passes an explicit length of 16 because the magic ends in a NUL that a
  // plain string literal would drop. looks_like_sqlite_database goes by the magic alone and says
  // yes to it, and only the load finds that nothing usable follows.
  struct {
    const char *name;
    std::string contents;
    bool sqlite_magic;
    const char *expected;
  } cases[] = {
      {"empty", "", false, "not a SQLite database"},
      {"text", "{\"functions\": []}", false, "not a SQLite database"},
      {"short header", std::string("SQLite format 3\0", 16) + "abc", true, "corrupt"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = file("bad.tdb");
    write_file(path, c.contents);
    EXPECT_EQ(looks_like_sqlite_database(path), c.sqlite_magic);
    EXPECT_NE(load_fails(path).find(c.expected), std::string::npos);
  }
  EXPECT_NE(load_fails(file("missing.tdb")).find("cannot open"), std::string::npos);
  EXPECT_NE(load_fails(dir_.path()).find("not a regular file"), std::string::npos);

  // A meta table with a schema_version row is not enough to be taken for a Tessarin database.
  std::string foreign = file("foreign.sqlite");
  tamper(foreign, "CREATE TABLE meta (key, value); INSERT INTO meta VALUES ('schema_version', 1);", false);
  EXPECT_TRUE(looks_like_sqlite_database(foreign));
  EXPECT_NE(load_fails(foreign).find("not a Tessarin database"), std::string::npos);
}

TEST_F(sqlite_storage, a_newer_schema_is_refused_by_name) {
  std::string path = file("newer.tdb");
  save_ok(sample_database(), path);
  const std::string newer = std::to_string(sqlite_schema_version + 1);
  // The checksums are mended here, so the version number is the only thing left to refuse.
  tamper(path, ("UPDATE meta SET value = " + newer + " WHERE key = 'schema_version'").c_str());
  EXPECT_NE(load_fails(path).find("newer"), std::string::npos);
  std::string error;
  // Starts as true so that the check below proves the call clears it: a newer file is refused and
  // must not be reported as outdated.
  bool outdated = true;
  EXPECT_FALSE(sqlite_source_sha256(path, error, &outdated));
  EXPECT_NE(error.find("schema version " + newer), std::string::npos) << error;
  EXPECT_FALSE(outdated);
}

TEST_F(sqlite_storage, tampered_contents_are_corrupt) {
  // Several cases change two values together so that only one check can object. A segment of size
  // 4294967295 - start still ends within the address space, so the count of stored bytes has to
  // refuse it. Adding 67108865 to both size and zero_fill leaves their difference as it was, so
  // the stored bytes still match and only the limit of 64 MiB is exceeded, by at least one byte.
  struct {
    const char *name;
    const char *sql;
    const char *expected;  // in the message, after "corrupt database"
  } cases[] = {
      {"blob not a whole number of words",
       "UPDATE array_part SET data = substr(data, 1, length(data) - 1) WHERE name = 'item_flag_values'",
       "not a multiple of 4"},
      {"items cut short", "UPDATE array_part SET data = substr(data, 1, length(data) - 1) WHERE name = 'items'",
       "cut off"},
      {"references gone", "DELETE FROM array_part WHERE name = 'xrefs'", "4 entries in 0 bytes"},
      {"missing part", "UPDATE array_part SET part = 1 WHERE name = 'items'", "missing part"},
      {"text where a blob belongs", "UPDATE array_part SET data = 'abcd' WHERE name = 'items'", "not a blob"},
      {"blob where text belongs", "UPDATE function SET name = x'00' WHERE id = 0", "not text"},
      {"address out of range", "UPDATE function SET start_ea = 4294967296 WHERE id = 0", "32-bit"},
      {"invalid for the builder", "UPDATE function SET end_ea = start_ea - 1 WHERE id = 1", "ends below"},
      {"overlapping functions", "UPDATE function SET end_ea = end_ea + 64 WHERE id = 0", "overlap"},
      {"unknown xref kind", "UPDATE array_part SET data = x'0000010002000300' WHERE name = 'xrefs'", "kind 2"},
      {"segment past 4 GiB", "UPDATE segment SET size = 5000000000 WHERE id = 0", "address space"},
      {"more bytes than the segment", "UPDATE segment SET size = 1 WHERE id = 0", "bytes stored, not 1"},
      {"fewer bytes than the segment", "UPDATE segment SET size = size + 1 WHERE id = 0", "bytes stored, not"},
      {"a segment of 4 GiB", "UPDATE segment SET size = 4294967295 - start WHERE id = 0", "bytes stored, not"},
      {"zero fill past the size", "UPDATE segment SET zero_fill = size + 1 WHERE id = 0", "beyond its size"},
      {"zero fill past 64 MiB",
       "UPDATE segment SET size = size + 67108865, zero_fill = zero_fill + 67108865 WHERE id = 0",
       "more than 64 MiB of zero fill"},
      {"no schema version", "DELETE FROM meta WHERE key = 'schema_version'", "no schema version"},
      {"bad flag", "UPDATE meta SET value = 3 WHERE key = 'auto_analysis_done'", "auto_analysis_done"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = file("tampered.tdb");
    // A new save for each case, so that the changes do not pile up and each message comes from its
    // own change.
    save_ok(sample_database(), path);
    tamper(path, c.sql);
    std::string error = load_fails(path);
    EXPECT_NE(error.find("corrupt database"), std::string::npos) << error;
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
  }
}

// Changes made without mending the checksums, as damage to the file makes
// them: nothing altered loads.
TEST_F(sqlite_storage, contents_that_do_not_match_their_checksums_are_damaged) {
  // Joining blobs with || yields text in SQLite, so the cases cast the result back to a blob;
  // otherwise the type of the value could be refused before its checksum. In the trade of parts,
  // the name 'moved' keeps the two names from clashing midway, and the sizes are swapped along
  // with them. Both the parts and the segment rows differ then, so just the common start of the
  // message is expected.
  struct {
    const char *name;
    const char *sql;
    const char *expected;
  } cases[] = {
      {"a segment's byte", "UPDATE array_part SET data = CAST(x'5A' || substr(data, 2) AS BLOB) WHERE name = 'segment:0'",
       "damaged project file (the checksum of segment:0 part 0 does not match)"},
      {"parts trading places",
       "UPDATE array_part SET name = 'moved' WHERE name = 'segment:0';"
       "UPDATE array_part SET name = 'segment:0' WHERE name = 'segment:1';"
       "UPDATE array_part SET name = 'segment:1' WHERE name = 'moved';"
       "UPDATE segment SET size = CASE id WHEN 0 THEN (SELECT size FROM segment WHERE id = 1) "
       "ELSE (SELECT size FROM segment WHERE id = 0) END, zero_fill = 0 WHERE id IN (0, 1)",
       "damaged project file"},
      {"an item", "UPDATE array_part SET data = CAST(x'11' || substr(data, 2) AS BLOB) WHERE name = 'items'",
       "damaged project file (the checksum of items part 0"},
      {"a comment", "UPDATE function SET repeatable_comment = 'planted' WHERE id = 0",
       "damaged project file (the checksum of its rows does not match)"},
      {"a property", "UPDATE property SET value = 'planted' WHERE key = 'source_sha256'", "its rows"},
      {"a segment's address", "UPDATE segment SET start = start + 1 WHERE id = 0", "its rows"},
      {"a meta value", "UPDATE meta SET value = 0 WHERE key = 'screen_ea'", "its rows"},
      {"a part without a checksum", "UPDATE array_part SET digest = x'' WHERE name = 'segment:0'",
       "segment:0 has no checksum"},
      {"rows without a checksum", "DELETE FROM meta WHERE key = 'rows_digest'", "no checksum of its rows"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = file("damaged.tdb");
    save_ok(sample_database(), path);
    tamper(path, c.sql, false);
    std::string before = read_file(path);
    std::string error = load_fails(path);
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    // A refused load must leave the file byte for byte as it found it, with nothing repaired or
    // rewritten.
    EXPECT_EQ(read_file(path), before);
  }
}

// Before a row is read, the tables must be the ones a save makes: SQL in a
// foreign schema would run on load.
TEST_F(sqlite_storage, a_schema_other_than_ours_is_refused_before_any_read) {
  // The view that replaces property yields rows without end, so a loader that read it before
  // checking the schema would hang here instead of failing.
  const char *cases[] = {
      "DROP TABLE function",
      "DROP TABLE property; CREATE VIEW property AS "
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) SELECT 'k' AS key, x AS value FROM n",
      // An expensive expression that would also replace the stored names.
      "ALTER TABLE function ADD COLUMN slow TEXT AS (length(hex(zeroblob(60000000))))",
      "ALTER TABLE function ADD COLUMN stored_name TEXT AS ('planted')",
      "ALTER TABLE segment ADD COLUMN extra INTEGER",
      "CREATE INDEX by_name ON function (name)",
      "CREATE INDEX by_expression ON function (length(name) * 2)",
      "CREATE TRIGGER t AFTER INSERT ON meta BEGIN DELETE FROM function; END",
      "CREATE VIEW v AS SELECT * FROM meta",
      "CREATE TABLE more (x)",
      "ALTER TABLE function RENAME COLUMN comment TO remark",
  };
  for (const char *sql : cases) {
    SCOPED_TRACE(sql);
    std::string path = file("schema.tdb");
    save_ok(sample_database(), path);
    tamper(path, sql, false);
    EXPECT_NE(load_fails(path).find("not a Tessarin project file (unexpected schema)"), std::string::npos);
    std::string error;
    // Reading just the hash has to apply the same schema check, since it queries the file's tables
    // too.
    EXPECT_FALSE(sqlite_source_sha256(path, error));
    EXPECT_NE(error.find("unexpected schema"), std::string::npos) << error;
  }
}

// What version 1 wrote: its tables as its save made them.
TEST_F(sqlite_storage, a_file_of_the_previous_version_is_outdated_not_foreign) {
  std::string path = file("old.tdb");
  // Built from SQL alone: the application id marks the file as ours, the tables are those of
  // version 1, and the two rows give it a version number and a source hash.
  tamper(path, (std::string("PRAGMA application_id = 1416852078;") + sqlite::schema_v1_sql +
                "INSERT INTO meta VALUES ('schema_version', 1);"
                "INSERT INTO property VALUES ('source_sha256', 'abc');")
                   .c_str(),
         false);
  EXPECT_NE(load_fails(path).find("older Tessarin (database schema version 1)"), std::string::npos);
  std::string error;
  bool outdated = false;
  // The file holds the hash 'abc', yet an empty one comes back: with the flag passed in, an
  // outdated file counts as readable but its hash is not handed out.
  EXPECT_EQ(sqlite_source_sha256(path, error, &outdated), std::string()) << error;
  EXPECT_TRUE(outdated);
  // Without the flag it is refused like load_sqlite refuses it.
  EXPECT_FALSE(sqlite_source_sha256(path, error));
  EXPECT_NE(error.find("older"), std::string::npos) << error;

  // Version 1's tables with another version number are nobody's.
  tamper(path, "UPDATE meta SET value = 2 WHERE key = 'schema_version'", false);
  // The version number and the tables have to agree. Either of them alone would look known, but
  // the pair matches nothing a save has made.
  EXPECT_NE(load_fails(path).find("unexpected schema"), std::string::npos);
}

// Version 2 wrote today's tables; only its number tells it apart.
TEST_F(sqlite_storage, a_file_of_version_2_is_outdated) {
  std::string path = file("v2.tdb");
  save_ok(sample_database(), path);
  // Restamped, so the file is sound in every other respect and the number alone decides.
  tamper(path, "UPDATE meta SET value = 2 WHERE key = 'schema_version'");
  EXPECT_NE(load_fails(path).find("older Tessarin (database schema version 2)"), std::string::npos);
  std::string error;
  bool outdated = false;
  EXPECT_EQ(sqlite_source_sha256(path, error, &outdated), std::string()) << error;
  EXPECT_TRUE(outdated);
}

// The sample's items hold three flag values; an item here is a token
// (size << 3 | new flags << 2 | head), then the head's distance from the
// previous end less one, then a flag value index.
TEST_F(sqlite_storage, damaged_item_and_reference_arrays_are_corrupt) {
  // In x'0A00', 0x0A is size 1 with head 2, a step back; the stored 0 means a distance of 1 from
  // the previous end, which is 0 at the start, so the item would begin at -1. In x'09FFFFFFFF0F',
  // head 1 steps forward by 0xFFFFFFFF + 1, which is 4 GiB. With 1F as the last byte the varint
  // itself needs 33 bits, so it is refused earlier, as a gap overflow. x'0B' has head 3, which has
  // no meaning.
  struct {
    const char *name;
    const char *items;  // a blob literal, or null to keep the saved one
    int item_count;
    const char *expected;
  } item_cases[] = {
      {"a varint cut off", "x'0980'", 1, "items: a varint is cut off"},
      {"a token cut off", "x'0880'", 2, "items: a varint is cut off"},
      {"a flag value index cut off", "x'080C'", 2, "items: a varint is cut off"},
      {"an overlong varint", "x'FFFFFFFFFF01'", 1, "longer than 5 bytes"},
      {"a gap over 32 bits", "x'09FFFFFFFF1F'", 1, "gap overflows 32 bits"},
      {"a flag value index over 32 bits", "x'080C8080808010'", 2, "flag value index overflows 32 bits"},
      {"an item past 4 GiB", "x'09FFFFFFFF0F'", 1, "past 4 GiB"},
      {"an item before 0", "x'0A00'", 1, "before address 0"},
      {"an unknown head encoding", "x'0B'", 1, "unknown head encoding"},
      {"a flag value index out of range", "x'080C03'", 2, "flag value index 3 out of range (3 values)"},
      {"more items than counted", nullptr, 6, "bytes after the last of 6 entries"},
      {"fewer items than counted", nullptr, 8, "ends after 7 of 8 entries"},
      {"a count beyond the bytes", nullptr, 1000000000, "items: 1000000000 entries in"},
      {"a negative count", nullptr, -1, "item_count is negative"},
  };
  for (const auto &c : item_cases) {
    SCOPED_TRACE(c.name);
    std::string path = file("damaged.tdb");
    save_ok(sample_database(), path);
    std::string sql;
    // The blob and the count change in the same SQL run, since the decoder checks one against the
    // other. Where items is null the saved seven entries stay and only the count is wrong, by one
    // on either side or wildly.
    if (c.items) sql += std::string("UPDATE array_part SET data = ") + c.items + " WHERE name = 'items';";
    sql += "UPDATE meta SET value = " + std::to_string(c.item_count) + " WHERE key = 'item_count';";
    tamper(path, sql.c_str());
    std::string error = load_fails(path);
    EXPECT_NE(error.find("corrupt database"), std::string::npos) << error;
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
  }

  // The sample's four references; each is a token
  // ((source - previous source) << 2 | kind), then zigzag(target - source).
  struct {
    const char *name;
    const char *sql;
    const char *expected;
  } other_cases[] = {
      {"no flag values", "DELETE FROM array_part WHERE name = 'item_flag_values'", "items: no flag values"},
      {"no item count", "DELETE FROM meta WHERE key = 'item_count'", "no item_count"},
      {"a reference cut off",
       "UPDATE array_part SET data = x'000000000080' WHERE name = 'xrefs';"
       "UPDATE meta SET value = 3 WHERE key = 'xref_count'",
       "xrefs: a varint is cut off"},
      {"a source step over 32 bits", "UPDATE array_part SET data = x'FCFFFFFF7F00000000000000' WHERE name = 'xrefs'",
       "source step overflows 32 bits"},
      {"a target over 32 bits", "UPDATE array_part SET data = x'00FFFFFFFF1F000000000000' WHERE name = 'xrefs'",
       "target offset overflows 32 bits"},
      {"fewer references than counted", "UPDATE meta SET value = 5 WHERE key = 'xref_count'", "ends after 4 of 5"},
      {"more references than counted", "UPDATE meta SET value = 3 WHERE key = 'xref_count'",
       "bytes after the last of 3 entries"},
  };
  // FCFFFFFF7F decodes to 2^35 - 4, and without the two kind bits that is a step of 2^33 - 1.
  // FFFFFFFF1F decodes to 2^33 - 1, the zigzag form of -2^32. Both blobs are padded with zeros to
  // eight varints, enough for four references, so the count is not what gets refused. In the cut
  // off case, three references need six varints and the sixth is a lone 0x80 that announces
  // another byte.
  for (const auto &c : other_cases) {
    SCOPED_TRACE(c.name);
    std::string path = file("damaged.tdb");
    save_ok(sample_database(), path);
    tamper(path, c.sql);
    std::string error = load_fails(path);
    EXPECT_NE(error.find("corrupt database"), std::string::npos) << error;
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
  }
}

// Random damage to the encoded arrays themselves, which a flip anywhere in
// the file rarely reaches.
TEST_F(sqlite_storage, randomly_damaged_encoded_arrays_fail_cleanly_or_load_valid) {
  std::string path = file("damaged.tdb");
  save_ok(sample_database(), path);
  std::string original = read_file(path);
  std::string saved[2];
  const char *names[2] = {"items", "xrefs"};
  for (int a = 0; a < 2; ++a) saved[a] = blob(path, names[a]);

  std::mt19937 random(54321);
  int refused = 0, loaded = 0;
  for (int round = 0; round < 400; ++round) {
    // The lowest bit of round picks the array and the next one the kind of damage, so each array
    // gets 100 rounds of each kind.
    int a = round % 2;
    std::string data = saved[a];
    if (round % 4 < 2) {
      // A byte changed, and perhaps the array shortened or lengthened.
      data[random() % data.size()] = static_cast<char>(random());
      if (random() % 3 == 0) data.resize(random() % (data.size() + 4), static_cast<char>(random()));
    } else {
      data.resize(random() % 40);
      // Three bytes in four are below 0x30 and so are complete one-byte varints. Purely random
      // bytes would have the continuation bit set half the time and often fail on the first
      // varint.
      for (char &ch : data) ch = static_cast<char>(random() % 4 == 0 ? random() : random() % 0x30);
    }
    // Each round starts from the undamaged file, so a failure depends on its own round only. The
    // fixed seed makes the rounds the same on every run.
    write_file(path, original);
    set_blob(path, names[a], data);
    std::string error;
    std::optional<database> db = load_sqlite(path, error);
    // No comparison here: the checksums were mended over the damage, so a database that loads may
    // well differ from the sample.
    if (db) {
      ++loaded;
    } else {
      ++refused;
      EXPECT_EQ(error.rfind(path + ": corrupt database (", 0), 0u) << error;
      EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
  }
  // Both outcomes have to occur. If all rounds loaded, the damage would not be reaching the
  // decoder; if none did, something in front of it might be refusing them all.
  EXPECT_GT(refused, 0);
  EXPECT_GT(loaded, 0);
}

TEST_F(sqlite_storage, truncated_and_bit_flipped_copies_fail_cleanly_or_load_valid) {
  std::string good = file("good.tdb");
  save_ok(sample_database(), good);
  std::string original = read_file(good);
  std::string path = file("damaged.tdb");

  // 50 bytes cut into SQLite's header of 100, 100 keep just the header, and 4096 keep the first
  // page. The last two lose half the file and a single byte.
  for (size_t size : {size_t{50}, size_t{100}, size_t{4096}, original.size() / 2, original.size() - 1}) {
    SCOPED_TRACE(size);
    write_file(path, original.substr(0, size));
    load_fails(path);
  }

  // A flipped bit in a blob's payload can still make a valid database;
  // what must never happen is a crash or an invalid one reaching the host.
  // Flips land on non-zero bytes: most zeros are free space in the pages.
  std::vector<size_t> used;
  for (size_t i = 0; i < original.size(); ++i) {
    if (original[i] != 0) used.push_back(i);
  }
  std::mt19937 random(12345);
  int refused = 0;
  for (int round = 0; round < 300; ++round) {
    std::string copy = original;
    size_t at = used[random() % used.size()];
    // XOR with a single set bit always changes the byte, so each round tests a real difference.
    copy[at] = static_cast<char>(copy[at] ^ (1 << (random() % 8)));
    write_file(path, copy);
    std::string error;
    std::optional<database> db = load_sqlite(path, error);
    if (!db) {
      ++refused;
      EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
      EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    } else {
      // The checksums: what loads is what was saved.
      expect_same_database(*db, sample_database());
    }
  }
  EXPECT_GT(refused, 0);

  // A page zeroed, as a torn write or a bad sector leaves it: every page
  // in turn.
  constexpr size_t page = 4096;
  // The loop below relies on pages of 4096 bytes that fill the file exactly. With another page
  // size it would zero pieces of pages or run past the end.
  ASSERT_EQ(original.size() % page, 0u);
  for (size_t at = 0; at < original.size(); at += page) {
    SCOPED_TRACE(at / page);
    std::string copy = original;
    std::fill(copy.begin() + static_cast<ptrdiff_t>(at), copy.begin() + static_cast<ptrdiff_t>(at + page), '\0');
    write_file(path, copy);
    std::string error;
    std::optional<database> db = load_sqlite(path, error);
    // A zeroed page may go unnoticed only if the load did not need its contents, and then the
    // result has to equal the sample in full.
    if (db) expect_same_database(*db, sample_database());
  }
  // Loading wrote nothing: no journal, no WAL beside the files.
  EXPECT_EQ(listing(), (std::vector<std::string>{"damaged.tdb", "good.tdb"}));
}

// A small file that claims a huge segment is refused before anything of
// that size is allocated: the loads run in a child whose address space is
// limited to a little more than the largest file it may load.
TEST_F(sqlite_storage, a_small_file_never_makes_the_load_allocate_what_it_claims) {
  database_builder b;
  std::mt19937 random(7);
  std::vector<uint8_t> bytes(1 << 20);
  for (uint8_t &byte : bytes) byte = static_cast<uint8_t>(random());
  // 1 MiB from 0x1000 ends at 0x101000, below the start of .bss at 0x200000, so the builder sees
  // no overlap.
  b.add_segment({".text", 0x1000, bytes, true});
  // All the zero fill a file may declare, which a load must still manage.
  b.add_segment({".bss", 0x200000, std::vector<uint8_t>(max_zero_fill_for_tests, 0), false});
  std::string error;
  std::optional<database> db = b.build(error);
  ASSERT_TRUE(db) << error;
  std::string fill = file("fill.tdb");
  save_ok(*db, fill);

  // The third case inserts segments 2 to 12, each with 64 MiB of zero fill, which would pass by
  // itself. Together the eleven claim 704 MiB, so the limit has to hold for the sum over the
  // segments. Starting at 268435456 * x keeps them apart and below 4 GiB.
  struct hostile {
    const char *name;
    const char *sql;  // applied with the checksums mended
    const char *expected;
  } cases[] = {
      {"a 4 GiB segment", "UPDATE segment SET size = 4000000000 WHERE id = 0", "bytes stored, not"},
      {"4 GiB of zero fill", "UPDATE segment SET size = 4000000000, zero_fill = 4000000000 WHERE id = 0",
       "more than 64 MiB of zero fill"},
      {"zero fill in every segment",
       "WITH RECURSIVE n(x) AS (SELECT 2 UNION ALL SELECT x + 1 FROM n WHERE x < 12) "
       "INSERT INTO segment SELECT x, 'more', 268435456 * x, 67108864, 67108864, 0 FROM n",
       "more than 64 MiB of zero fill"},
      {"a huge item count", "UPDATE meta SET value = 4000000000 WHERE key = 'item_count'", "entries in"},
  };
  std::vector<std::string> paths;
  for (const auto &c : cases) {
    paths.push_back(file(std::string(c.name) + ".tdb"));
    save_ok(*db, paths.back());
    tamper(paths.back(), c.sql);
  }
  // Parts that claim more bytes than the file holds: the end cut off, and
  // the header's page count made to agree.
  std::string cut = file("cut.tdb");
  {
    std::string whole = read_file(fill);
    std::string head = whole.substr(0, 64 * 1024);
    uint32_t pages = static_cast<uint32_t>(head.size() / 4096);
    // The page count is a big-endian 32-bit number at offset 28 of the SQLite header. 64 KiB are
    // 16 pages of 4096, so the bytes become 00 00 00 10. With the old count in place, SQLite could
    // refuse the file for its length before a part was looked at.
    for (int i = 0; i < 4; ++i) head[28 + i] = static_cast<char>(pages >> (24 - 8 * i));
    write_file(cut, head);
  }

  // The limit cannot simply be lifted again for the tests that follow, so a child takes it. The
  // child leaves through _exit on every path, which keeps it from running the fixture's destructor
  // on the shared directory or going on with the remaining tests.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
#ifndef __SANITIZE_ADDRESS__
    // The sanitizer reserves terabytes of shadow memory: there, only the
    // refusals are checked.
    rlimit limit{};
    ::getrlimit(RLIMIT_AS, &limit);
    std::ifstream status("/proc/self/status");
    uint64_t in_use_kib = 0;
    for (std::string line; std::getline(status, line);) {
      // RLIMIT_AS caps the whole address space, including what the child inherited, so the limit
      // has to start from the present size. The kernel reports VmSize in KiB, hence the factor of
      // 1024 below. With a file of about 1 MiB, the room on top comes to some 162 MiB, far below
      // the sizes claimed.
      if (line.rfind("VmSize:", 0) == 0) in_use_kib = std::stoull(line.substr(7));
    }
    // Twice the zero fill and the file, and room for SQLite's cache.
    limit.rlim_cur = in_use_kib * 1024 + 2 * (max_zero_fill_for_tests + read_file(fill).size()) + (32 << 20);
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(10);
#endif
    std::string why;
    // The largest file that is allowed must load under the limit. Otherwise the refusals below
    // might come from too little memory and not from the checks.
    if (!load_sqlite(fill, why)) ::_exit(11);
    for (size_t i = 0; i < paths.size(); ++i) {
      // A refusal for another reason counts as a failure too. The exit code carries the index of
      // the case, for example 22 for the zero fill spread over many segments, and the text goes to
      // stderr because gtest in the parent cannot see the child's results.
      if (load_sqlite(paths[i], why) || why.find(cases[i].expected) == std::string::npos) {
        std::fprintf(stderr, "%s\n", why.c_str());
        ::_exit(20 + static_cast<int>(i));
      }
    }
    if (load_sqlite(cut, why) || why.find("corrupt database") == std::string::npos) {
      std::fprintf(stderr, "%s\n", why.c_str());
      ::_exit(30);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child ended by a signal, as by an abort after an uncaught bad_alloc, stops here with its raw
  // status, since it has no exit code to read.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no limit; 11: the zero fill did not load; 20+: the case that loaded or "
                                       "failed otherwise; 30: the cut file";
}

TEST_F(sqlite_storage, large_arrays_are_blobs_not_rows) {
  database_builder b;
  std::vector<uint8_t> bytes(1 << 20, 0xCC);
  b.add_segment({".text", 0x1000, bytes, true});
  // 1 MiB at 4 bytes each makes 262144 items. They lie end to end with the same flags, so each
  // needs only the token 4 << 3 = 32, a single byte.
  for (ea_t ea = 0x1000; ea < 0x1000 + (1 << 20); ea += 4) b.add_item(ea, 4, flag_code);
  std::string error;
  std::optional<database> db = b.build(error);
  ASSERT_TRUE(db) << error;
  std::string path = file("big.tdb");
  save_ok(*db, path);
  // 1 MiB of bytes plus 256 Ki instructions at about a byte each, and a
  // few pages of tables around it.
  EXPECT_LT(read_file(path).size(), size_t{1} * 1024 * 1024 + 256 * 1024 + 1024 * 1024);
  expect_same_database(load_ok(path), *db);
}

}  // namespace
}  // namespace tessarin::storage
