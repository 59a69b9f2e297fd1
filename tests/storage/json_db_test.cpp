// The JSON database in-process: what a load makes of a file, and that a save
// and a load give back the same database and every field of the file.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "storage/json_db.h"
#include "tests/support/files.h"
#include "tests/support/same_database.h"
#include "tests/support/sample_database.h"
#include "tests/support/scratch_dir.h"

namespace tessarin::storage {
namespace {

using json = nlohmann::ordered_json;

// The sample in text the format holds as it is, and what the format spells
// its own way: raw flags, a UTF-16 and a UTF-32 string, a reference made
// twice, the top of the address space.
database everything() {
  database_builder b = testing::sample_builder(testing::sample_text::utf8);
  b.add_item(0x40003004, 2, 0x12345600);
  b.add_item(0x40003008, 4, flag_utf16_string);
  b.add_item(0x4000300C, 8, flag_utf32_string);
  b.add_xref(0x40001000, 0x40002007, xref_kind::data);
  b.add_function(0xFFFFFFF0, 0xFFFFFFFF, {"", std::nullopt, std::nullopt});
  return testing::build(b);
}

std::optional<database> parse(const std::string &text) {
  std::string error;
  auto loaded = parse_json(text, "test.json", error);
  EXPECT_TRUE(loaded) << error;
  return loaded;
}

TEST(json_round_trip, save_then_load_gives_the_same_database) {
  database db = everything();
  std::string text = format_json(db);
  auto loaded = parse(text);
  ASSERT_TRUE(loaded);
  tessarin::testing::expect_same_database(db, *loaded);
  // And the text is a fixed point: what was loaded saves to the same text.
  EXPECT_EQ(format_json(*loaded), text);
}

TEST(json_round_trip, through_a_file) {
  testing::scratch_dir dir("json-file");
  database db = everything();
  std::string error;
  ASSERT_TRUE(save_json(db, dir.file("db.json"), error)) << error;
  auto loaded = load_json(dir.file("db.json"), error);
  ASSERT_TRUE(loaded) << error;
  tessarin::testing::expect_same_database(db, *loaded);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"db.json"});
  EXPECT_EQ(testing::read_file(dir.file("db.json")), format_json(db));
}

// Written in pieces as it is made, the text is the one made whole, byte for
// byte: segments larger than a piece, in memory and in a store, cut anywhere.
TEST(json_round_trip, the_streamed_text_is_the_whole_text) {
  database db = everything();
  segment big;
  big.name = "big";
  big.start = 0x70000000;
  for (size_t i = 0; i < (size_t{3} << 20) + 5; ++i) big.bytes.push_back(static_cast<uint8_t>(i * 7 + (i >> 11)));
  db.segments.push_back(big);
  std::string streamed;
  size_t pieces = 0;
  write_json(db, [&](std::string_view piece) {
    streamed += piece;
    ++pieces;
  });
  EXPECT_GT(pieces, 2u);
  EXPECT_EQ(streamed, format_json(db));
}

TEST(json_load, reads_what_the_format_says) {
  auto loaded = parse(R"({"format": "tessarin-db", "version": 1, "screen_ea": null,
    "segments": [{"start": 4096, "bytes": "aBcD"}],
    "items": [{"ea": 4096, "size": 1, "kind": "code"}, {"ea": 4097, "size": 1, "flags": 0}],
    "functions": [
      {"start": 8192, "end": 8200, "repeatable_comment": ""},
      {"start": 4096, "end": 4100, "name": null, "comment": null},
      {"start": 6000, "end": 6000, "comment": "text"}],
    "xrefs": []})");
  ASSERT_TRUE(loaded);
  const database &db = *loaded;
  EXPECT_TRUE(db.auto_analysis_done);  // absent: true
  EXPECT_FALSE(db.screen_ea);
  EXPECT_EQ(db.segments[0].bytes, (std::vector<uint8_t>{0xAB, 0xCD}));
  EXPECT_EQ(db.item_flags, (std::vector<flags_t>{flag_code, 0}));
  // Ordered by start; an empty text is a comment, null or absent is none.
  ASSERT_EQ(db.function_count(), 3u);
  EXPECT_EQ(db.areas[0].start_ea, 4096u);
  EXPECT_EQ(db.meta[0].name, "");
  EXPECT_FALSE(db.meta[0].comment);
  EXPECT_FALSE(db.meta[0].repeatable_comment);
  EXPECT_EQ(db.areas[1].start_ea, 6000u);
  EXPECT_EQ(db.meta[1].comment, std::optional<std::string>("text"));
  EXPECT_EQ(db.meta[2].repeatable_comment, std::optional<std::string>(""));
}

// Only a string item carries the UTF-16 or UTF-32 mark; on any other item "encoding"
// is another writer's field, and raw flags never carry the host's own mark.
TEST(json_load, the_utf16_mark_of_a_string_item) {
  auto loaded = parse(R"({"format": "tessarin-db", "version": 1,
    "items": [{"ea": 16, "size": 4, "kind": "string", "encoding": "utf-16le"},
              {"ea": 20, "size": 4, "kind": "string", "encoding": "utf-8"},
              {"ea": 24, "size": 4, "kind": "data", "encoding": "utf-16le"},
              {"ea": 28, "size": 4, "flags": 1342243840},
              {"ea": 32, "size": 8, "kind": "string", "encoding": "utf-32le"},
              {"ea": 40, "size": 4, "flags": 1342309376}]})");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->item_flags, (std::vector<flags_t>{flag_utf16_string, flag_string, flag_data, flag_string,
                                                      flag_utf32_string, flag_string}));
  json out = json::parse(format_json(*loaded));
  EXPECT_EQ(out["items"][0]["encoding"], "utf-16le");
  EXPECT_EQ(out["items"][1]["encoding"], "utf-8");
  EXPECT_EQ(out["items"][2]["encoding"], "utf-16le");
  EXPECT_FALSE(out["items"][3].contains("encoding"));
  EXPECT_EQ(out["items"][4]["encoding"], "utf-32le");
  EXPECT_FALSE(out["items"][5].contains("encoding"));
}

TEST(json_load, optional_arrays_may_be_left_out) {
  auto loaded = parse(R"({"format": "tessarin-db", "version": 1})");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->function_count(), 0u);
  EXPECT_TRUE(loaded->segments.empty());
}

// Unknown fields belong to their element: they must follow it when the
// database orders the elements differently from the file, and when the
// database changes between load and save.
TEST(json_unknown_fields, stay_with_their_element) {
  auto loaded = parse(R"({"format": "tessarin-db", "version": 1, "extra": {"a": [1, 2.5, null]},
    "segments": [{"name": "b", "start": 32, "bytes": "", "s": "second empty"},
                 {"name": "a", "start": 16, "bytes": "00"},
                 {"name": "c", "start": 32, "bytes": "", "s": "first empty"}],
    "items": [{"ea": 17, "size": 1, "kind": "data", "i": 17}, {"ea": 16, "size": 1, "kind": "data", "i": 16}],
    "functions": [{"start": 200, "end": 210, "f": "late"}, {"start": 100, "end": 110, "f": "early"}],
    "xrefs": [{"from": 9, "to": 16, "type": "data", "n": "first"},
              {"from": 5, "to": 17, "type": "code"},
              {"from": 9, "to": 16, "type": "data", "n": "second"}]})");
  ASSERT_TRUE(loaded);
  database db = std::move(*loaded);
  db.meta[0].repeatable_comment = "<\"written\">";
  json out = json::parse(format_json(db));

  EXPECT_EQ(out["extra"], json::parse(R"({"a": [1, 2.5, null]})"));
  EXPECT_EQ(out["segments"][0]["name"], "a");
  EXPECT_FALSE(out["segments"][0].contains("s"));
  EXPECT_EQ(out["segments"][1]["name"], "b");
  EXPECT_EQ(out["segments"][1]["s"], "second empty");
  EXPECT_EQ(out["segments"][2]["name"], "c");
  EXPECT_EQ(out["segments"][2]["s"], "first empty");
  EXPECT_EQ(out["items"][0]["i"], 16);
  EXPECT_EQ(out["items"][1]["i"], 17);
  EXPECT_EQ(out["functions"][0]["f"], "early");
  EXPECT_EQ(out["functions"][0]["repeatable_comment"], "<\"written\">");
  EXPECT_EQ(out["functions"][1]["f"], "late");
  EXPECT_EQ(out["xrefs"][0]["from"], 5);
  EXPECT_FALSE(out["xrefs"][0].contains("n"));
  EXPECT_EQ(out["xrefs"][1]["n"], "first");
  EXPECT_EQ(out["xrefs"][2]["n"], "second");
}

// A FIFO with no writer would hold an open that waits for one.
TEST(json_load, a_path_that_is_no_regular_file_fails_at_once_naming_it) {
  testing::scratch_dir dir("json-not-a-file");
  ASSERT_EQ(::mkfifo(dir.file("fifo.json").c_str(), 0600), 0);
  const std::pair<std::string, const char *> cases[] = {
      {dir.file("fifo.json"), ": cannot read: not a regular file"},
      {dir.path(), ": cannot read: not a regular file"},
      {dir.file("missing.json"), ": cannot open: No such file or directory"},
  };
  for (const auto &[path, why] : cases) {
    std::string error;
    EXPECT_FALSE(load_json(path, error));
    EXPECT_EQ(error, path + why);
  }
}

TEST(json_save, into_a_missing_directory_fails_and_names_the_file) {
  testing::scratch_dir dir("json-missing-dir");
  std::string error;
  const std::string path = dir.file("none/db.json");
  EXPECT_FALSE(save_json(everything(), path, error));
  EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
  EXPECT_TRUE(dir.entries().empty());
}

}  // namespace
}  // namespace tessarin::storage
