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

}  // namespace
}  // namespace tessarin::storage
