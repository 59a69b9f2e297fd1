#include <algorithm>
#include <cstring>
#include <random>

#include "tests/storage/sqlite_fixture.h"

namespace tessarin::storage {
namespace {

TEST_F(sqlite_storage, round_trip_keeps_every_field) {
  for (size_t part : {size_t{0}, size_t{8}}) {
    set_sqlite_part_size(part);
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
      {"UTF-32 strings beside UTF-16 and 8-bit ones",
       {{0x3000, 0x20, flag_utf32_string}, {0x3010, 0x10, flag_utf32_string}, {0x3020, 8, flag_utf16_string},
        {0x3028, 8, flag_string}},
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

TEST_F(sqlite_storage, source_hash_without_loading) {
  std::string with = file("with.tdb"), without = file("without.tdb");
  save_ok(sample_database(), with);
  save_ok(bare_database(), without);
  std::string error;
  EXPECT_EQ(sqlite_source_sha256(with, error), std::string(64, 'a')) << error;
  EXPECT_EQ(sqlite_source_sha256(without, error), std::string()) << error;

  write_file(file("text.tdb"), "just text");
  EXPECT_FALSE(sqlite_source_sha256(file("text.tdb"), error));
  EXPECT_NE(error.find("text.tdb"), std::string::npos) << error;
}

TEST_F(sqlite_storage, large_arrays_are_blobs_not_rows) {
  database_builder b;
  std::vector<uint8_t> bytes(1 << 20, 0xCC);
  b.add_segment({".text", 0x1000, bytes, true});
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

// A load leaves segment bytes in the file and reads them when asked: any
// range, across parts and into the zero fill, comes back as saved; a save
// of the loaded database copies them from there; bytes damaged after the
// load are refused when read, never handed out.
TEST_F(sqlite_storage, segment_bytes_are_read_from_the_file_after_the_load) {
  std::vector<uint8_t> bytes(20000);
  std::mt19937 random(3);
  // Bytes that do not pack, so the file holds them as they are.
  for (uint8_t &byte : bytes) byte = static_cast<uint8_t>(random());
  bytes.back() |= 1;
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
  set_sqlite_part_size(0);
  database db = load_ok(path);
  ASSERT_EQ(db.segments.size(), 1u);
  const segment &s = db.segments[0];
  ASSERT_EQ(s.size(), bytes.size());

  struct {
    uint64_t offset;
    size_t size;
  } ranges[] = {{0, 1}, {6999, 2}, {6990, 7020}, {13999, 7001}, {20990, 20}, {21000, 2000}, {0, 23000}};
  for (const auto &r : ranges) {
    SCOPED_TRACE(r.offset);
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
  size_t at = content.find(marker);
  ASSERT_NE(at, std::string::npos);
  content[at + 4] ^= 0x20;
  write_file(path, content);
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
  EXPECT_EQ(static_cast<uint8_t>(content[16]) << 8 | static_cast<uint8_t>(content[17]), 1) << "64 KiB pages";
  expect_same_database(load_ok(path), *original);

  // Within the segment's packed bytes, found by the blob's own.
  const std::string packed = blob(path, "segment:0");
  ASSERT_GT(packed.size(), 1000u);
  size_t at = content.find(packed.substr(packed.size() / 2, 32));
  ASSERT_NE(at, std::string::npos);
  content[at] ^= 0x01;
  write_file(path, content);
  EXPECT_FALSE(load_sqlite(path, error));
  EXPECT_NE(error.find("checksum of segment:0 part"), std::string::npos) << error;
}

// Millions of items are encoded in pieces at once: every kind of head and
// flag change, wherever the pieces meet, reads back as it was.
TEST_F(sqlite_storage, millions_of_items_read_back_whatever_the_pieces) {
  database_builder b;
  std::mt19937 random(11);
  const flags_t kinds[] = {flag_code, flag_data, flag_string, flag_code | 0x100};
  uint64_t ea = 0x1000;
  for (int i = 0; i < 2'500'000; ++i) {
    uint32_t r = static_cast<uint32_t>(random());
    uint32_t size = 1 + r % 9;
    if (r % 11 == 0) ea += 1 + (r >> 8) % 300;  // a gap
    flags_t flags = kinds[(r >> 4) % 50 == 0 ? (r >> 10) % 4 : 0];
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

// Bytes that pack are stored packed, part by part, and read back the same,
// whether asked for after the load or copied by the save of a loaded
// database; bytes that do not pack are stored as they are.
TEST_F(sqlite_storage, segment_bytes_are_packed_where_that_makes_them_smaller) {
  std::vector<uint8_t> text, noise(5000);
  while (text.size() < 30000) {
    const std::string line = "line " + std::to_string(text.size()) + " of a text that packs well\n";
    text.insert(text.end(), line.begin(), line.end());
  }
  std::mt19937 random(7);
  for (uint8_t &byte : noise) byte = static_cast<uint8_t>(random());
  noise.back() = 1;  // no zero fill
  database_builder b;
  b.add_segment({".rodata", 0x1000, text, false});
  b.add_segment({".data", 0x100000, noise, false});
  std::string error;
  std::optional<database> original = b.build(error);
  ASSERT_TRUE(original) << error;
  set_sqlite_part_size(7000);
  std::string path = file("packed.tdb");
  save_ok(*original, path);
  set_sqlite_part_size(0);
  const int text_parts = static_cast<int>((text.size() + 6999) / 7000);
  EXPECT_EQ(count(path, "SELECT count(*) FROM array_part WHERE name = 'segment:0' AND size > length(data)"),
            text_parts);
  EXPECT_EQ(count(path, "SELECT count(*) FROM array_part WHERE name = 'segment:1' AND size IS NOT NULL"), 0);

  database db = load_ok(path);
  expect_same_database(db, *original);
  std::vector<uint8_t> got(7010);
  db.segments[0].read(6995, got.size(), got.data());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), text.begin() + 6995));
  save_ok(db, file("copy.tdb"));
  expect_same_database(load_ok(file("copy.tdb")), *original);
}

}  // namespace
}  // namespace tessarin::storage
