// Functions whose extent only their flow tells: each function of the flow
// sample must hold the references to exactly the strings its source gives
// it, whether symbols name it or nothing but the code points at it.
#include <algorithm>
#include <cstring>

#include "tests/analysis/analysis_support.h"

namespace tessarin::testing {
namespace {

struct owned_strings {
  const char *function;
  std::vector<const char *> strings;
};

const std::vector<owned_strings> flow_functions = {
    {"dispatch",
     {"case zero text", "case one text", "case two text", "case three text", "case four text", "case five text",
      "case six text", "case seven text", "case eight text", "case nine text", "after the switch"}},
    {"with_cold", {"joined again text"}},
    {"quits", {"quitting now text"}},
    {"by_pointer_one", {"pointer one text"}},
    {"by_pointer_two", {"pointer two text"}},
    {"square_draw", {"square draw text"}},
    {"square_scale", {"square scale text"}},
    {"rare", {"rare event text"}},
};

// The start of the string item holding text, or 0.
ea_t string_at(const database &db, const char *text) {
  const size_t n = std::strlen(text) + 1;
  for (size_t i = 0; i < db.item_count(); ++i) {
    if (!is_string_item(db.item_flags[i]) || db.item_size[i] != n) continue;
    const segment *s = db.segment_at(db.item_ea[i]);
    if (std::memcmp(s->bytes.data() + (db.item_ea[i] - s->start), text, n) == 0) return db.item_ea[i];
  }
  return 0;
}

// The function whose extent holds ea, or -1.
long function_holding(const database &db, ea_t ea) {
  for (size_t f = 0; f < db.function_count(); ++f)
    if (db.areas[f].start_ea <= ea && ea < db.areas[f].end_ea) return static_cast<long>(f);
  return -1;
}

// Every function holding a reference to each string.
std::vector<long> referencing_functions(const database &db, ea_t string) {
  std::vector<long> out;
  for (size_t x = 0; x < db.xref_count(); ++x)
    if (db.xref_to[x] == string) out.push_back(function_holding(db, db.xref_from[x]));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

struct flow_build {
  const char *file;
  const char *prefix;  // of C names; nullptr: stripped, nothing named
};

void PrintTo(const flow_build &b, std::ostream *os) { *os << b.file; }

class flow_test : public ::testing::TestWithParam<flow_build> {};

TEST_P(flow_test, each_function_holds_exactly_its_strings) {
  const flow_build b = GetParam();
  std::string error;
  auto db = analysis::analyze_file(sample_path(b.file), error);
  ASSERT_TRUE(db) << error;
  expect_invariants(*db);
  std::vector<long> seen;
  for (const owned_strings &o : flow_functions) {
    SCOPED_TRACE(o.function);
    long owner = -2;
    for (const char *text : o.strings) {
      SCOPED_TRACE(text);
      const ea_t at = string_at(*db, text);
      ASSERT_NE(at, 0u) << "no string item";
      const std::vector<long> by = referencing_functions(*db, at);
      ASSERT_EQ(by.size(), 1u) << "referenced from " << by.size() << " functions";
      ASSERT_GE(by[0], 0) << "referenced from outside every function";
      if (owner == -2) owner = by[0];
      EXPECT_EQ(by[0], owner) << "one function's strings split across two";
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), owner), 0) << "two functions' strings in one";
    seen.push_back(owner);
    if (b.prefix) {
      EXPECT_EQ(db->meta[static_cast<size_t>(owner)].name, std::string(b.prefix) + o.function);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(builds, flow_test,
                         ::testing::Values(flow_build{"flow_pe32.exe", "_"}, flow_build{"flow_pe32.exe.stripped", nullptr},
                                           flow_build{"flow_elf64.bare", nullptr}),
                         [](const auto &info) {
                           std::string n = info.param.file;
                           std::replace(n.begin(), n.end(), '.', '_');
                           return n;
                         });

std::map<std::string, ea_t> functions_by_name(const database &db) {
  std::map<std::string, ea_t> out;
  for (size_t f = 0; f < db.function_count(); ++f) out[db.meta[f].name] = db.areas[f].start_ea;
  return out;
}

TEST(pe, an_export_reached_only_by_ordinal_is_a_function) {
  std::string error;
  auto named = analysis::analyze_file(sample_path("ordinal.dll"), error);
  ASSERT_TRUE(named) << error;
  auto stripped = analysis::analyze_file(sample_path("ordinal.dll.stripped"), error);
  ASSERT_TRUE(stripped) << error;
  const auto symbols = functions_by_name(*named);
  const auto exports = functions_by_name(*stripped);
  ASSERT_TRUE(symbols.count("_hidden_export"));
  ASSERT_TRUE(exports.count("ordinal_7"));
  EXPECT_EQ(exports.at("ordinal_7"), symbols.at("_hidden_export"));
  EXPECT_EQ(exports.at("named_export"), symbols.at("_named_export"));
  EXPECT_EQ(symbols.count("ordinal_7"), 0u) << "a symbol's name wins over the ordinal";
}

TEST(pe, long_section_names_come_from_the_string_table) {
  std::string error;
  auto db = analysis::analyze_file(sample_path("ordinal.dll"), error);
  ASSERT_TRUE(db) << error;
  bool eh_frame = false;
  for (const segment &s : db->segments) {
    EXPECT_NE(s.name.rfind('/', 0), 0u) << s.name;
    eh_frame |= s.name == ".eh_frame";
  }
  EXPECT_TRUE(eh_frame);
}

TEST(pe, auto_import_fixup_labels_start_no_function) {
  std::string error;
  auto db = analysis::analyze_file(sample_path("ordinal_user.exe"), error);
  ASSERT_TRUE(db) << error;
  const auto names = functions_by_name(*db);
  ASSERT_TRUE(names.count("_main"));
  for (const auto &[name, start] : names) EXPECT_NE(name.rfind("__fu", 0), 0u) << name;
  // main runs on past the instruction the label sits in.
  const long main_index = db->function_index_at(names.at("_main"));
  ASSERT_GE(main_index, 0);
  for (size_t f = 0; f < db->function_count(); ++f)
    if (db->areas[f].start_ea > names.at("_main")) {
      EXPECT_GE(db->areas[f].start_ea, db->areas[static_cast<size_t>(main_index)].end_ea);
    }
}

}  // namespace
}  // namespace tessarin::testing
