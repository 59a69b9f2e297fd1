/*
 * Damages saved project files with SQL and checks that a load refuses them with a message naming
 * the damage. The tests share one path: save a good database, tamper with the file, load it, and
 * look for a piece of the error. Each case saves again over the same file, so no damage carries
 * over into the next. Most cases leave the checksums in order so that the checks on the contents
 * themselves are reached; one test leaves them stale to reach the checksum checks.
 */
#include "tests/storage/sqlite_fixture.h"

namespace tessarin::storage {
namespace {

TEST_F(sqlite_storage, tampered_contents_are_corrupt) {
  // Each row breaks one rule and keeps the neighbouring ones, so that the intended check is the
  // one to fail. For example, a size of 4294967295 - start still ends within 32 bits, which leaves
  // the count of stored bytes to object. The 64 MiB case raises size and zero_fill by the same
  // 67108865, one byte over the limit, so the stored bytes still add up.
  struct {
    const char *name;
    // The blob for the unknown kind holds four references of two bytes each, as many as the sample
    // has. The low two bits of a first byte are the kind, so 00 and 01 pass and the third, 02, is
    // refused as kind 2.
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
    save_ok(sample_database(), path);
    // Without a third argument the checksums are made to fit the altered contents; otherwise they
    // would be reported before the fault under test.
    tamper(path, c.sql);
    std::string error = load_fails(path);
    EXPECT_NE(error.find("corrupt database"), std::string::npos) << error;
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
  }
}

// What a save records of the binary's chunks comes back before the load,
// and a record that could not have been written is corrupt.
TEST_F(sqlite_storage, the_binarys_chunks_come_back_as_saved) {
  // A file of 5 MiB in chunks of 4 MiB has two chunks, the second of 1 MiB, hence two digests.
  file_chunks chunks{uint64_t{5} << 20, uint64_t{4} << 20, {sha256::of("a", 1), sha256::of("b", 1)}};
  std::string path = file("chunks.tdb"), error;
  ASSERT_TRUE(save_sqlite(sample_database(), path, error, nullptr, &chunks)) << error;
  file_chunks back;
  auto sha = sqlite_source_sha256(path, error, nullptr, &back);
  ASSERT_TRUE(sha) << error;
  EXPECT_EQ(*sha, sample_database().properties.at("source_sha256"));
  EXPECT_EQ(back.size, chunks.size);
  EXPECT_EQ(back.chunk_size, chunks.chunk_size);
  EXPECT_EQ(back.digests, chunks.digests);
  // The chunk record must not disturb an ordinary load of the same file.
  expect_same_database(load_ok(path), sample_database());

  save_ok(sample_database(), path);
  // Filled beforehand, so that a read which merely left back alone when the file has no record
  // would show up as old values.
  back = chunks;
  ASSERT_TRUE(sqlite_source_sha256(path, error, nullptr, &back)) << error;
  EXPECT_EQ(back.chunk_size, 0u) << "none saved, none read";
  EXPECT_TRUE(back.digests.empty());

  // The record is two 8-byte numbers, the second being the chunk size, then 32 bytes per digest:
  // 16 + 2 * 32 = 80 bytes here. A cut to 47 leaves a digest one byte short, a third digest is one
  // more than 5 MiB needs, and a chunk size of 1 would need 5242880 digests.
  struct {
    const char *name;
    // In SQLite || gives text even for two blobs, so joined values are cast back to BLOB; uncast,
    // they would fail as "not a blob", which is the last case.
    const char *sql;
    const char *expected;
  } cases[] = {
      {"cut short", "UPDATE meta SET value = substr(value, 1, 47) WHERE key = 'source_chunks'", "of 47 bytes"},
      {"no size", "UPDATE meta SET value = zeroblob(8) WHERE key = 'source_chunks'", "of 8 bytes"},
      {"a chunk too many", "UPDATE meta SET value = CAST(value || zeroblob(32) AS BLOB) WHERE key = 'source_chunks'",
       "do not tile"},
      {"chunks of a byte",
       "UPDATE meta SET value = CAST(substr(value, 1, 8) || x'0100000000000000' || substr(value, 17) AS BLOB) "
       "WHERE key = 'source_chunks'",
       "do not tile"},
      {"text", "UPDATE meta SET value = 'chunks' WHERE key = 'source_chunks'", "not a blob"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(save_sqlite(sample_database(), path, error, nullptr, &chunks)) << error;
    tamper(path, c.sql);
    // Emptied so that the text found below can only come from this read.
    error.clear();
    EXPECT_FALSE(sqlite_source_sha256(path, error, nullptr, &back));
    EXPECT_NE(error.find("corrupt database"), std::string::npos) << error;
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
  }
}

// Changes made without mending the checksums, as damage to the file makes
// them: nothing altered loads.
TEST_F(sqlite_storage, contents_that_do_not_match_their_checksums_are_damaged) {
  // Where parts trade places, the sizes in the segment table are swapped as well, so lengths still
  // agree and only a checksum can tell. That case expects just the start of the message, as both
  // the parts and the rows have changed.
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
    // The false leaves the old checksums in place.
    tamper(path, c.sql, false);
    // Read after the tampering, to show below that a refused load does not write to the file.
    std::string before = read_file(path);
    std::string error = load_fails(path);
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    EXPECT_EQ(read_file(path), before);
  }
}

// The sample's items hold three flag values; an item here is a token
// (size << 3 | new flags << 2 | head), then the head's distance from the
// previous end less one, then a flag value index.
TEST_F(sqlite_storage, damaged_item_and_reference_arrays_are_corrupt) {
  // A varint carries seven bits a byte, lowest first, with the top bit set when more follow. In
  // x'0980' the token 09 is size 1 with head 1, so a distance must follow, but 80 promises a byte
  // that is not there. In x'080C03' the second token, 0C, has the new flags bit set, and index 3
  // is one past the three values 0 to 2.
  struct {
    const char *name;
    const char *items;  // a blob literal, or null to keep the saved one
    // The sample has 7 items, so with the saved blob a count of 6 leaves bytes over and 8 runs
    // out. In x'09FFFFFFFF0F' the distance is 0xFFFFFFFF, which fits 32 bits, but the one added
    // back makes the address 4 GiB.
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
    // A null items must not reach the concatenation, as adding a null char pointer to a string is
    // undefined.
    if (c.items) sql += std::string("UPDATE array_part SET data = ") + c.items + " WHERE name = 'items';";
    // The count is set along with the blob, because the saved 7 would not fit these short blobs
    // and could be refused before the entry under test is decoded.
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
    // The token FCFFFFFF7F holds a source step of 2^33 - 1 above its two kind bits. The offset
    // FFFFFFFF1F is 2^33 - 1, which zigzag turns into -2^32, one further than two 32-bit addresses
    // can lie apart. The zeros after them keep the number of references at four.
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

// Segment bytes that pack are stored packed, with the size they unpack to:
// a packed part must unpack to exactly that, and no other array is packed.
TEST_F(sqlite_storage, damaged_packed_parts_are_corrupt) {
  std::string text;
  while (text.size() < 4096) text += "a line of text that packs well; ";
  // The phrase is 32 characters, so 128 copies already make 4096; the resize matters once the
  // phrase has another length.
  text.resize(4096);
  database_builder b;
  b.add_segment({".rodata", 0x1000, std::vector<uint8_t>(text.begin(), text.end()), false});
  b.add_item(0x1000, 4096, flag_data);
  std::string error;
  std::optional<database> db = b.build(error);
  ASSERT_TRUE(db) << error;
  struct {
    const char *name;
    // Taking one off the size in both tables keeps the segment and its part in agreement, so the
    // fault shows only on unpacking. A size equal to the blob's length is refused because a packed
    // part must be smaller than what it unpacks to.
    const char *sql;
    const char *expected;
  } cases[] = {
      {"bytes that do not unpack", "UPDATE array_part SET data = CAST(x'00' || substr(data, 2) AS BLOB) WHERE name = 'segment:0'",
       "segment:0 part 0 does not unpack to its 4096 bytes"},
      {"a size other than the unpacked bytes'",
       "UPDATE array_part SET size = size - 1 WHERE name = 'segment:0';"
       "UPDATE segment SET size = size - 1 WHERE id = 0",
       "segment:0 part 0 does not unpack to its 4095 bytes"},
      {"a size no larger than the blob", "UPDATE array_part SET size = length(data) WHERE name = 'segment:0'",
       "segment:0: a packed part of"},
      {"a size past the largest part", "UPDATE array_part SET size = 1000000000 WHERE name = 'segment:0'",
       "segment:0: a packed part of 1000000000 bytes"},
      {"packed items", "UPDATE array_part SET size = 100 WHERE name = 'items'", "items is packed"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = file("packed.tdb");
    save_ok(*db, path);
    // Makes sure the segment was stored packed, as one part of 4096 bytes; were it stored plain,
    // the cases below would not test unpacking.
    ASSERT_EQ(count(path, "SELECT count(*) FROM array_part WHERE name = 'segment:0' AND size = 4096"), 1);
    tamper(path, c.sql);
    error = load_fails(path);
    EXPECT_NE(error.find("corrupt database"), std::string::npos) << error;
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace tessarin::storage
