// Binaries of other toolchains than the ones the analysis grew up on, each
// checked against its source: PLT stubs named for their imports, Linux's
// UTF-32 text, gcc's cold parts named for their parents, clang's string
// copies, Rust's and Go's literals without terminators.
#include <set>

#include "common/hex.h"
#include "tests/analysis/analysis_support.h"
#include "tests/analysis/elf_edits.h"
#include "tests/support/files.h"

namespace tessarin::testing {
namespace {

database analysed(const std::string &name, const analysis_options &options = {}) {
  std::string error;
  auto db = analysis::analyze_file(sample_path(name), error, {}, options);
  EXPECT_TRUE(db) << name << ": " << error;
  if (!db) return database{};
  expect_invariants(*db);
  return std::move(*db);
}

// The texts of a comment <"a", "b">, as a set: the plug-in's order is not
// the source's.
std::set<std::string> entries(const std::optional<std::string> &comment) {
  std::set<std::string> out;
  if (!comment) return out;
  const std::string &c = *comment;
  for (size_t at = c.find('"'); at != std::string::npos;) {
    size_t end = c.find("\", \"", at + 1);
    if (end == std::string::npos) end = c.rfind('"');
    if (end <= at) break;
    out.insert(c.substr(at + 1, end - at - 1));
    at = end + 1 < c.size() && c.compare(end, 4, "\", \"") == 0 ? end + 3 : std::string::npos;
  }
  return out;
}

long function_named(const database &db, const std::string &name) {
  for (size_t f = 0; f < db.function_count(); ++f)
    if (db.meta[f].name == name) return static_cast<long>(f);
  return -1;
}

// The functions whose comment holds one of the given texts, and what each
// comment holds.
std::map<std::string, std::set<std::string>> comments_with(const database &db, const std::set<std::string> &texts) {
  std::map<std::string, std::set<std::string>> out;
  for (size_t f = 0; f < db.function_count(); ++f) {
    const std::set<std::string> e = entries(db.meta[f].repeatable_comment);
    for (const std::string &t : texts)
      if (e.count(t)) out[db.meta[f].name] = e;
  }
  return out;
}

struct plt_case {
  const char *sample;
  bool stubs;  // false: -fno-plt calls through the GOT, no stub of their own
  bool ifunc_named = false;  // the resolver's address names its stub
};

// Start -> name of every stub.
std::map<ea_t, std::string> stub_names(const database &db) {
  std::map<ea_t, std::string> out;
  for (size_t f = 0; f < db.function_count(); ++f)
    if (db.meta[f].name.find("@plt") != std::string::npos) out[db.areas[f].start_ea] = db.meta[f].name;
  return out;
}

TEST(plt, each_stub_is_a_function_named_for_its_import) {
  const plt_case cases[] = {{"plt_lazy", true, true},     {"plt_none", false},          {"plt_ibt", true, true},
                            {"plt_i386_pie", true, true}, {"plt_i386", true, true},     {"plt_arm64", true, true},
                            {"plt_arm64_now", true, true}};
  for (const plt_case &c : cases) {
    SCOPED_TRACE(c.sample);
    const database db = analysed(c.sample);
    for (const char *import : {"getenv", "printf", "qsort", "puts", "strlen", "strcmp"}) {
      const long f = function_named(db, std::string(import) + "@plt");
      if (!c.stubs) {
        EXPECT_LT(f, 0) << import;
        continue;
      }
      ASSERT_GE(f, 0) << import << "@plt";
      const auto &area = db.areas[static_cast<size_t>(f)];
      EXPECT_EQ(area.end_ea - area.start_ea, 16u) << import;
      EXPECT_EQ(db.segment_at(area.start_ea)->name.rfind(".plt", 0), 0u) << import;
    }
    // No function spans two stubs: a PLT section's functions are one entry
    // each (ARM64's lazy binder at its head takes two).
    for (size_t f = 0; f < db.function_count(); ++f) {
      const segment *s = db.segment_at(db.areas[f].start_ea);
      if (s && s->name.rfind(".plt", 0) == 0) {
        const bool binder = db.areas[f].start_ea == s->start && std::string(c.sample).find("arm64") != std::string::npos;
        EXPECT_LE(db.areas[f].end_ea - db.areas[f].start_ea, binder ? 32u : 16u) << db.meta[f].name;
      }
    }
    // The program's own functions keep their symbols' names.
    EXPECT_GE(function_named(db, "main"), 0);
    if (c.ifunc_named) {
      const long resolver = function_named(db, "doubled");  // the IFUNC symbol, at its resolver
      ASSERT_GE(resolver, 0);
      const uint64_t own = db.areas[static_cast<size_t>(resolver)].start_ea + db.address_bias;
      EXPECT_GE(function_named(db, "*ABS*+" + hex(own, hex_case::lower) + "@plt"), 0);
    }
    // The loader's relocations name the stubs: without section headers,
    // the same stubs, the same names.
    std::string error;
    const std::optional<database> bare = analysis::analyze_bytes(
        elf_edits::without_section_headers(read_bytes(sample_path(c.sample))), c.sample, error);
    ASSERT_TRUE(bare) << error;
    EXPECT_EQ(stub_names(*bare), stub_names(db));
  }
}

TEST(utf32, linux_wide_literals_are_strings_and_the_8_bit_view_has_none) {
  database db = analysed("wide32_elf64");
  run_plugin(db);
  const std::map<std::string, std::set<std::string>> expected = {
      {"day_name", {"Sunday", "Friday", "Tuesday"}},
      {"date_format", {"%m/%d/%y"}},  // "%ls" is too short a string
      {"greet", {"Gr    e aus K  ln"}},
  };
  for (const auto &[name, texts] : expected) {
    const long f = function_named(db, name);
    ASSERT_GE(f, 0) << name;
    EXPECT_EQ(entries(db.meta[static_cast<size_t>(f)].repeatable_comment), texts) << name;
  }
  size_t utf32 = 0;
  for (flags_t flags : db.item_flags) utf32 += flags == flag_utf32_string;
  EXPECT_EQ(utf32, 5u) << "three day names, a format and a greeting";

  analysis_options eight_bit;
  eight_bit.utf16_strings = false;
  const database c_view = analysed("wide32_elf64", eight_bit);
  for (flags_t flags : c_view.item_flags) EXPECT_EQ(flags & flag_wide, 0u);
}

TEST(cold_parts, a_stripped_cold_part_is_named_for_its_parent) {
  const database full = analysed("cold_elf64");
  const database stripped = analysed("cold_elf64.stripped");
  std::map<ea_t, std::string> symbols, found;
  for (size_t f = 0; f < full.function_count(); ++f) symbols[full.areas[f].start_ea] = full.meta[f].name;
  for (size_t f = 0; f < stripped.function_count(); ++f) found[stripped.areas[f].start_ea] = stripped.meta[f].name;
  const long parent = function_named(full, "_Z10parse_markiPKc");
  const long cold = function_named(full, "_Z10parse_markiPKc.cold");
  ASSERT_GE(parent, 0);
  ASSERT_GE(cold, 0) << "gcc split no cold part off";
  const ea_t parent_ea = full.areas[static_cast<size_t>(parent)].start_ea;
  const ea_t cold_ea = full.areas[static_cast<size_t>(cold)].start_ea;
  ASSERT_TRUE(found.count(parent_ea) && found.count(cold_ea));
  EXPECT_EQ(found.at(cold_ea), found.at(parent_ea) + ".cold");
  // Every function of the stripped build starts where a symbol does; only
  // the cold part is named after another.
  for (const auto &[ea, name] : found) {
    EXPECT_TRUE(symbols.count(ea)) << name;
    if (ea != cold_ea) {
      EXPECT_EQ(name.find(".cold"), std::string::npos) << name;
    }
  }
}

TEST(copies, a_load_inside_a_copied_string_is_no_string_of_its_own) {
  database db = analysed("copy_clang");
  run_plugin(db);
  const std::map<std::string, std::set<std::string>> expected = {
      {"sing", {"tweet, sang the little bird"}},
      {"bird", {"the little bird"}},
  };
  for (const auto &[name, texts] : expected) {
    const long f = function_named(db, name);
    ASSERT_GE(f, 0) << name;
    EXPECT_EQ(entries(db.meta[static_cast<size_t>(f)].repeatable_comment), texts) << name;
  }
}

TEST(literals, each_rust_literal_stands_alone) {
  database db = analysed("rust_elf64.stripped");
  run_plugin(db);
  const std::set<std::string> planets = {"Neptune is windy", "Mars is red and cold", "Venus is hot"};
  const auto found = comments_with(db, planets);
  ASSERT_EQ(found.size(), 1u) << "one function returns the planets";
  EXPECT_EQ(found.begin()->second, planets);
  const std::string shape = "SHAPE is circle,R or rect,W,H or tri,A,B,C";
  for (const auto &[name, texts] : comments_with(db, {shape})) EXPECT_EQ(texts, std::set<std::string>{shape}) << name;
  EXPECT_EQ(comments_with(db, {shape}).size(), 1u);
  // A function indexing a static array of &str takes the array, whose
  // first pair names its text (its pointer there only once relocated).
  const auto moons = comments_with(db, {"Titan has lakes"});
  ASSERT_EQ(moons.size(), 1u) << "the function that indexes the moons has no comment";
  EXPECT_EQ(moons.begin()->second, std::set<std::string>{"Titan has lakes"});
}

TEST(literals, each_go_literal_stands_alone) {
  for (const char *sample : {"go_linux-amd64.stripped", "go_windows-386.stripped"}) {
    SCOPED_TRACE(sample);
    database db = analysed(sample);
    run_plugin(db);
    const long f = function_named(db, "main.planet");
    ASSERT_GE(f, 0);
    EXPECT_EQ(entries(db.meta[static_cast<size_t>(f)].repeatable_comment),
              (std::set<std::string>{"Neptune is windy", "Mars is red and cold", "Venus is hot"}));
    // No 8-bit string of a Go binary runs on into the next literal.
    const auto &planets = comments_with(db, {"Neptune is windy"});
    EXPECT_EQ(planets.size(), 1u);
  }
}

}  // namespace
}  // namespace tessarin::testing
